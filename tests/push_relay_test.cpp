// The agent's pushes through a real relay served in this process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "base/e2e.h"
#include "base/http_server.h"
#include "base/io.h"
#include "relay/relay.h"
#include "relay/routes.h"

namespace {

using namespace std::chrono_literals;
using agent::Agent;
using agent::testing::fakeSource;
using agent::testing::within;

// A relay served in this process with the session and a device of "bob", and an agent of
// one fake chat source paired as that device.
class PushToRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = relay::NewRelay("", base::Clock::system(), false);
    ASSERT_TRUE(made);
    r = std::move(*made);
    session = r->NewSession("bob");
    device = r->NewDevice("bob", "mac");
    server = std::make_unique<base::HttpServer>(io, relay::Handler(*r));
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
  }
  // The relay goes before the io threads: a waiter a down stream leaves in the device's job
  // queue holds one of their executors.
  void TearDown() override {
    if (server) server->stop();
    io.stop();
    r.reset();
  }
  std::unique_ptr<Agent> agentOf(bool fast) {
    auto s = std::make_unique<fakeSource>("chat", fast);
    src = s.get();
    std::vector<std::unique_ptr<capture::Driver>> d;
    d.push_back(std::move(s));
    return std::make_unique<Agent>("http://127.0.0.1:" + std::to_string(server->port()), device, std::move(d));
  }
  std::string stored() {
    return base::e2e::http(server->port(), "GET", "/api/atoms", "", base::e2e::bearerHeader(session)).body;
  }

  std::unique_ptr<relay::Relay> r;
  std::string session, device;
  base::IoThreads io{2};
  std::unique_ptr<base::HttpServer> server;
  fakeSource* src = nullptr;
};

// The stored block follows the growing item.
TEST_F(PushToRelay, ItemLevelEntriesRebuildTheBlock) {
  auto a = agentOf(false);
  std::vector<std::string> items = {"q"};
  for (int i = 0; i < 6; ++i) {
    items.back() += " word" + std::to_string(i);
    if (i == 3) items.push_back("next");
    src->setMessages(items);
    auto held = a->lock("chat");
    ASSERT_FALSE(a->sync(*src).err);
  }
  EXPECT_NE(stored().find("@mac/chat/messages list\nq word0 word1 word2 word3\nnext word4 word5\n"), std::string::npos)
      << stored();
}

// The running agent over its up stream: an answer that streams into the last item reaches
// the relay's copy step by step.
TEST_F(PushToRelay, GrowingLastItemOverTheUpStream) {
  auto a = agentOf(true);
  std::vector<std::string> items(499, "earlier");
  items.push_back("answer:");
  src->setMessages(items);
  std::jthread run([&a](std::stop_token st) { a->Run(st); });
  ASSERT_TRUE(within(base::testing::kHang, [&] { return stored().find("earlier\nanswer:\n") != std::string::npos; })) << stored();
  for (int i = 0; i < 20; ++i) {
    items.back() += " w" + std::to_string(i);
    src->setMessages(items);
    std::string want = "earlier\n" + items.back() + "\n";
    ASSERT_TRUE(within(base::testing::kHang, [&] { return stored().find(want) != std::string::npos; })) << i << stored();
  }
  EXPECT_TRUE(a->send('A', ""));  // the pushes went over an open up stream
  run.request_stop();
  run.join();
  // The relay's down handler only notices the agent's end at its next keepalive; a new token
  // for the device ends it now.
  r->NewDevice("bob", "mac");
  EXPECT_TRUE(within(base::testing::kHang, [&] {
    std::lock_guard lk(r->mu);
    return r->links.empty();
  }));
}

}  // namespace
