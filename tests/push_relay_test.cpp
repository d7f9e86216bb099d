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

// Pushes through a real relay: the stored block follows the growing item.
TEST(PushToRelay, ItemLevelEntriesRebuildTheBlock) {
  auto made = relay::NewRelay("", base::Clock::system(), false);
  ASSERT_TRUE(made);
  std::unique_ptr<relay::Relay> r = std::move(*made);
  std::string session = r->NewSession("bob");
  std::string device = r->NewDevice("bob", "mac");
  base::IoThreads io(2);
  base::HttpServer server(io.context(), relay::Handler(*r));
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto s = std::make_unique<fakeSource>("chat");
  fakeSource* src = s.get();
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::move(s));
  Agent a("http://127.0.0.1:" + std::to_string(server.port()), device, std::move(d));
  std::vector<std::string> items = {"q"};
  for (int i = 0; i < 6; ++i) {
    items.back() += " word" + std::to_string(i);
    if (i == 3) items.push_back("next");
    src->setMessages(items);
    auto held = a.lock("chat");
    ASSERT_FALSE(a.sync(*src).err);
  }
  auto atoms = base::e2e::http(server.port(), "GET", "/api/atoms", "", base::e2e::bearerHeader(session));
  EXPECT_NE(atoms.body.find("@mac/chat/messages list\nq word0 word1 word2 word3\nnext word4 word5\n"), std::string::npos)
      << atoms.body;
  server.stop();
  io.stop();
}

// The running agent over its up stream: an answer that streams into the last item reaches
// the relay's copy step by step.
TEST(PushToRelay, GrowingLastItemOverTheUpStream) {
  auto made = relay::NewRelay("", base::Clock::system(), false);
  ASSERT_TRUE(made);
  std::unique_ptr<relay::Relay> r = std::move(*made);
  std::string session = r->NewSession("bob");
  std::string device = r->NewDevice("bob", "mac");
  base::IoThreads io(2);
  base::HttpServer server(io.context(), relay::Handler(*r));
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto s = std::make_unique<fakeSource>("chat", true);
  fakeSource* src = s.get();
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::move(s));
  Agent a("http://127.0.0.1:" + std::to_string(server.port()), device, std::move(d));
  auto stored = [&] {
    return base::e2e::http(server.port(), "GET", "/api/atoms", "", base::e2e::bearerHeader(session)).body;
  };
  std::vector<std::string> items(499, "earlier");
  items.push_back("answer:");
  src->setMessages(items);
  std::jthread run([&a](std::stop_token st) { a.Run(st); });
  ASSERT_TRUE(within(5s, [&] { return stored().find("earlier\nanswer:\n") != std::string::npos; })) << stored();
  for (int i = 0; i < 20; ++i) {
    items.back() += " w" + std::to_string(i);
    src->setMessages(items);
    std::string want = "earlier\n" + items.back() + "\n";
    ASSERT_TRUE(within(5s, [&] { return stored().find(want) != std::string::npos; })) << i << stored();
  }
  EXPECT_TRUE(a.send('A', ""));  // the pushes went over an open up stream
  run.request_stop();
  run.join();
  // The relay's down handler only notices the agent's end at its next keepalive; a new token
  // for the device ends it now. The waiter it leaves in the device's job queue holds an
  // executor of the io threads, so the relay goes before they do.
  r->NewDevice("bob", "mac");
  EXPECT_TRUE(within(5s, [&] {
    std::lock_guard lk(r->mu);
    return r->links.empty();
  }));
  server.stop();
  io.stop();
  r.reset();
}

}  // namespace
