// The event log: ring, live-event queues, console lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/errors.hpp"
#include "server/http.hpp"
#include "server/operations_routes.hpp"
#include "server/state.hpp"

namespace vantoria::server {
namespace {

Event event(int n) { return std::make_shared<const ordered_json>(ordered_json{{"n", n}}); }

TEST(LogRing, KeepsTheNewest500OldestFirst) {
  LogRing ring;
  for (int i = 1; i <= 501; ++i) ring.push(event(i));
  const auto all = ring.snapshot();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ((*all.front())["n"], 2);
  EXPECT_EQ((*all.back())["n"], 501);
  const auto last = ring.newest(3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ((*last.front())["n"], 499);
  EXPECT_EQ(ring.newest(1000).size(), 500u);
}

class FailingQueue : public EventQueue {
 public:
  void push(Event) override { throw std::runtime_error("gone"); }
};

TEST(Subscribers, EveryQueueGetsTheEventAFullOneDropsItsOldestAFailingOneIsPassedOver) {
  SubscriberList list;
  auto full = std::make_shared<EventQueue>();
  for (int i = 0; i < 100; ++i) full->push(event(i));
  auto failing = std::make_shared<FailingQueue>();
  auto empty = std::make_shared<EventQueue>();
  list.add(full);
  list.add(failing);
  list.add(empty);
  list.publish(event(100));

  EXPECT_EQ(full->size(), 100u);
  EXPECT_EQ((**full->pop(std::chrono::milliseconds(0)))["n"], 1);  // event 0 dropped
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((**empty->pop(std::chrono::milliseconds(0)))["n"], 100);
  EXPECT_FALSE(empty->pop(std::chrono::milliseconds(10)).has_value());

  list.remove(failing);
  EXPECT_EQ(list.size(), 2u);
}

TEST(LogRecord, KeysInOrderAndTimestampForms) {
  const auto r = make_log_record("Models loaded successfully!", "success");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "full_timestamp", "message", "level"}));
  EXPECT_TRUE(std::regex_match(r["timestamp"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(r["full_timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

TEST(ConsoleLine, IconPerLevelAndControlCharactersEscaped) {
  struct Case {
    std::string message, level, line;
  };
  const std::vector<Case> cases = {
      {"Models loaded successfully!", "success", "[14:03:07] [+] Models loaded successfully!"},
      {"plain", "info", "[14:03:07] [i] plain"},
      {"bad", "error", "[14:03:07] [x] bad"},
      {"careful", "warning", "[14:03:07] [!] careful"},
      {"odd level", "alert", "[14:03:07] [i] odd level"},
      {"two\nlines\r\tand \x1b[31mcolour\x7f", "info", "[14:03:07] [i] two\\nlines\\r\\tand \\x1b[31mcolour\\x7f"},
      {"Zo\xc3\xab \xff", "info", "[14:03:07] [i] Zo\xc3\xab \xff"},
  };
  for (const auto& c : cases) {
    const ordered_json r = {
        {"timestamp", "14:03:07"}, {"full_timestamp", ""}, {"message", c.message}, {"level", c.level}};
    EXPECT_EQ(console_line(r), c.line) << c.message;
  }
}

TEST(AddLog, RingAndSubscribersKeepTheMessageAsIs) {
  ServerContext ctx;
  auto queue = std::make_shared<EventQueue>();
  ctx.sse_subscribers.add(queue);
  ctx.add_log("line\nbreak \xff");
  ctx.sse_subscribers.remove(queue);
  const auto last = ctx.state.log_queue.newest(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ((*last[0])["message"], "line\nbreak \xff");
  EXPECT_EQ((*last[0])["level"], "info");
  const auto got = queue->pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), last[0].get());  // the one record object, shared
}

// A waiting stream is not woken by an arrival: a burst larger than its queue within one wait
// reaches it as the newest 100 events only.
TEST(EventStream, ABurstWithinOneWaitArrivesAsItsNewestHundred) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ServerContext ctx;
  const auto rows = operations_routes(ctx);
  const auto row = std::find_if(rows.begin(), rows.end(), [](const Route& r) { return r.name == "sse_events"; });
  ASSERT_NE(row, rows.end());
  http::Request request;
  request.socket_fd = pair[0];
  http::Response response = row->handler(request);
  ASSERT_EQ(response.stream(), "event: connected\ndata: {}\n\n");
  std::string received;
  std::thread reader([&] { received = response.stream(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 1; i <= 151; ++i) ctx.sse_subscribers.publish(event(i));
  reader.join();
  std::size_t count = 0;
  for (auto at = received.find("data: "); at != std::string::npos; at = received.find("data: ", at + 1)) ++count;
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(received.rfind("data: {\"n\": 52}\n\n", 0), 0u) << received.substr(0, 40);
  response.stream = nullptr;  // unsubscribes
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(WorkerPool, RunsJobsAndRefusesAfterShutdown) {
  WorkerPool pool(2);
  auto a = pool.submit([] { return 6 * 7; });
  EXPECT_EQ(a.get(), 42);
  pool.shutdown(true);
  EXPECT_THROW(pool.submit([] { return 0; }), std::exception);
  EXPECT_THROW(WorkerPool(0), std::exception);
}

// Side work runs beside the job that handed it over, or in the job's own wait when no side
// thread is free; failures reach the waiter; nothing waits on a shut-down pool.
TEST(WorkerPool, SideTasksRunBesideTheJobOrInItsWait) {
  WorkerPool pool(1);
  EXPECT_EQ(WorkerPool::current(), nullptr);
  EXPECT_EQ(pool.submit([] { return WorkerPool::current(); }).get(), &pool);

  // Beside: the side work runs while its job is still busy, on a thread of its own.
  auto beside = pool.submit([&pool] {
    std::promise<std::thread::id> ran;
    auto on = ran.get_future();
    auto task = std::make_shared<SideTask>([&ran] { ran.set_value(std::this_thread::get_id()); });
    pool.beside(task);
    const bool in_time = on.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    task->wait();
    return in_time && on.get() != std::this_thread::get_id();
  });
  EXPECT_TRUE(beside.get());

  // The side thread busy: the wait runs the work itself, and rethrows its failure.
  std::promise<void> release;
  auto blocker = std::make_shared<SideTask>([gate = release.get_future().share()] { gate.wait(); });
  pool.beside(blocker);
  auto own = pool.submit([&pool] {
    std::thread::id ran_on;
    auto task = std::make_shared<SideTask>([&ran_on] {
      ran_on = std::this_thread::get_id();
      throw ValueError("encoder refused");
    });
    pool.beside(task);
    EXPECT_THROW(task->wait(), ValueError);
    EXPECT_THROW(task->wait(), ValueError);  // a second wait answers the same
    return ran_on == std::this_thread::get_id();
  });
  EXPECT_TRUE(own.get());
  release.set_value();
  blocker->wait();

  // Cancelled before anyone claimed it: never runs, and a wait after that returns at once.
  bool ran = false;
  SideTask dropped([&ran] { ran = true; });
  dropped.cancel();
  EXPECT_FALSE(dropped.try_run());
  dropped.wait();
  EXPECT_FALSE(ran);

  pool.shutdown(true);
  auto late = std::make_shared<SideTask>([] {});
  pool.beside(late);
  EXPECT_TRUE(late->try_run());  // left for this thread to run
}

TEST(LiveStreams, CappedBelowTheConnectionLimitAndGivenBack) {
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < http::kMaxLiveStreams; ++i) held.push_back(http::acquire_live_stream());
  EXPECT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
  EXPECT_EQ(http::acquire_live_stream(), nullptr);
  held.pop_back();
  EXPECT_NE(http::acquire_live_stream(), nullptr);  // a temporary: given back at once
  EXPECT_NE(http::acquire_live_stream(), nullptr);
  EXPECT_LT(http::kMaxLiveStreams, static_cast<int>(http::Limits{}.request_threads));
}

}  // namespace
}  // namespace vantoria::server
