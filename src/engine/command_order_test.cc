#include "engine/command_order.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {
namespace {

protocol::Command Cmd(std::string type) { return protocol::Command{std::move(type), "", ""}; }

// A handed-off command runs beside the caller and keeps later commands
// behind it, in order; once it is done, commands run on the caller again.
TEST(CommandOrderTest, CommandsAfterAHandOffWaitForItInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> ran;
  std::vector<std::thread::id> threads;
  CommandOrder order([&](const protocol::Command& c) {
    if (c.type == "slow") released.wait();
    std::lock_guard lock(mu);
    ran.push_back(c.type);
    threads.push_back(std::this_thread::get_id());
  });

  order.Submit(Cmd("first"), false);
  order.Submit(Cmd("slow"), true);  // returns while it waits
  order.Submit(Cmd("after"), false);
  order.Submit(Cmd("slow too"), true);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, std::vector<std::string>{"first"}) << "nothing passes the one in hand";
  }
  release.set_value();
  order.Drain();
  order.Submit(Cmd("last"), false);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "slow", "after", "slow too", "last"}));
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_EQ(threads[2], threads[1]) << "waited behind the hand-off";
  EXPECT_EQ(threads[4], std::this_thread::get_id()) << "nothing handed off any more";
}

// Stopping carries out what was queued; afterwards a hand-off runs on the
// caller, as there is no thread left.
TEST(CommandOrderTest, StopCarriesOutWhatWasQueued) {
  std::vector<std::string> ran;
  std::mutex mu;
  CommandOrder order([&](const protocol::Command& c) {
    std::lock_guard lock(mu);
    ran.push_back(c.type);
  });
  order.Submit(Cmd("a"), true);
  order.Submit(Cmd("b"), false);
  order.Stop();
  order.Submit(Cmd("c"), true);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace engine
