#pragma once
// What travels between the relay and a device for one job: the job (an action, a resync, a
// fetch or another producer's request) and the device's answer, with their JSON forms.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace wire {

// A job sent to a device.
struct Job {
  std::string Rev;  // the control version the phone saw
  std::string ID;
  std::string Addr;
  std::string Verb;
  std::string Arg;
  std::string Expect;
  std::string Item;
  base::SysTime Deadline{};  // never handed out after it
};

// A device's answer to a job: the outcome word, its detail sentence, the effect seen and the
// time of each phase.
struct JobResult {
  std::string ID;
  std::string Outcome;
  std::string Detail;
  std::map<std::string, std::vector<std::string>> Effect;
  int64_t Ms = 0;
  std::map<std::string, int64_t> T;
};

base::json::Value jobValue(const Job& j);
std::string encodeJob(const Job& j);  // compact JSON, no line feed
base::Result<Job> decodeJob(const base::json::Value& v);
base::json::Value resultValue(const JobResult& r);
std::string encodeResult(const JobResult& r);
base::Result<JobResult> decodeResult(const base::json::Value& v);

}  // namespace wire
