#pragma once
// One WebRTC peer connection on GStreamer's webrtcbin: an Opus track fed with our own encoded
// frames (appsrc into rtpopuspay) and one data channel. The pipeline lives on a GLib main context
// of its own thread; callers reach it only through posted calls whose answers they wait for with
// a bound, and its callbacks only hand results to the functions given here (which must not block).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace media {

inline constexpr std::string_view kRtcChannelLabel = "oai-events";
constexpr int kRtcOpusPayloadType = 96;
constexpr std::chrono::milliseconds kRtcFrameTime{20};

struct RtcCallbacks {
  std::function<void()> onOpen;                   // the data channel opened
  std::function<void(std::string)> onMessage;     // a text message on the data channel
  std::function<void(std::string)> onOpus;        // a received Opus frame (the answering side)
  std::function<void()> onFailed;                 // the pipeline reported an error
};

class RtcPeer {
 public:
  enum class Role { offer, answer };
  struct Impl;

  // The pipeline in PLAYING; the offering side also holds the track and the data channel.
  static base::Result<std::unique_ptr<RtcPeer>> create(Role role, RtcCallbacks cb,
                                                       std::chrono::milliseconds wait = std::chrono::seconds(5));
  ~RtcPeer();  // the pipeline stopped and freed, the thread joined
  RtcPeer(const RtcPeer&) = delete;
  RtcPeer& operator=(const RtcPeer&) = delete;

  // Offering side: the offer, set as the local description without waiting for candidates.
  base::Result<std::string> createOffer(std::chrono::milliseconds wait);
  base::Result<void> setAnswer(const std::string& sdp, std::chrono::milliseconds wait);
  // One encoded frame as a 20 ms sample of the track.
  bool sendOpus(std::string_view frame);

  // Answering side: the answer to an offer, returned once candidate gathering has ended, so it
  // carries every candidate.
  base::Result<std::string> answer(const std::string& offerSdp, std::chrono::milliseconds wait);
  bool sendText(std::string_view text);

 private:
  explicit RtcPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace media
