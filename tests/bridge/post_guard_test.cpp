// Posting results to the interface thread: the three outcomes of a post, who frees what and
// where, the order of posts, and posts racing the object's destruction.

#include "bridge/post_guard.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"

namespace zb::bridge {
namespace {

// What a closure captured; records the thread that freed it.
struct Ledger {
  std::mutex mutex;
  int runs = 0;
  std::vector<std::thread::id> runs_on;
  int frees = 0;
  std::vector<std::thread::id> freed_on;
};

class Counted {
 public:
  explicit Counted(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}
  Counted(Counted&& other) noexcept : ledger_(std::move(other.ledger_)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (!ledger_) return;
    const std::lock_guard lock(ledger_->mutex);
    ++ledger_->frees;
    ledger_->freed_on.push_back(std::this_thread::get_id());
  }
  void ran() const {
    const std::lock_guard lock(ledger_->mutex);
    ++ledger_->runs;
    ledger_->runs_on.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

QueueResult post_counted(const QtThreadHandle& handle, const std::shared_ptr<Ledger>& ledger) {
  return queue_result(handle, [data = Counted(ledger)](ChatBackend&) { data.ran(); });
}

// Runs `work` on a thread of its own and waits for it; gives that thread's id.
template <class Work>
std::thread::id on_other_thread(Work work) {
  std::thread::id id;
  std::thread thread([&] {
    id = std::this_thread::get_id();
    work();
  });
  thread.join();
  return id;
}

class PostGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_backend_environment(
        test::test_environment(std::make_shared<test::MemoryCredentialStore>()));
    backend_ = std::make_unique<ChatBackend>();
  }
  void TearDown() override { testing::refuse_queued_calls(false); }

  std::unique_ptr<ChatBackend> backend_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

TEST_F(PostGuardTest, APostWhileTheObjectLivesRunsOnceOnTheInterfaceThread) {
  QueueResult result{};
  on_other_thread([&, handle = backend_->qt_thread()] { result = post_counted(handle, ledger_); });
  EXPECT_EQ(result, QueueResult::queued);
  ASSERT_TRUE(test::spin_until([&] { return ledger_->runs == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(ledger_->runs, 1);
  EXPECT_EQ(ledger_->runs_on.at(0), std::this_thread::get_id());
  EXPECT_EQ(ledger_->frees, 1);
  EXPECT_EQ(ledger_->freed_on.at(0), std::this_thread::get_id());
}

TEST_F(PostGuardTest, RefusedPostsFreeTheirDataOnThePostingThread) {
  struct Case {
    const char* name;
    bool destroy_first;
    QueueResult expected;
  };
  for (const Case c : {Case{"object destroyed", true, QueueResult::object_destroyed},
                       Case{"Qt refuses the call", false, QueueResult::not_queued}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto ledger = std::make_shared<Ledger>();
    QtThreadHandle handle = backend_->qt_thread();
    if (c.destroy_first) backend_.reset();
    testing::refuse_queued_calls(!c.destroy_first);
    QueueResult result{};
    const std::thread::id poster = on_other_thread([&] { result = post_counted(handle, ledger); });
    testing::refuse_queued_calls(false);
    EXPECT_EQ(result, c.expected);
    QCoreApplication::processEvents();
    EXPECT_EQ(ledger->runs, 0);
    ASSERT_EQ(ledger->frees, 1);
    EXPECT_EQ(ledger->freed_on.at(0), poster);
  }
}

TEST_F(PostGuardTest, ACallQueuedBeforeTheDestructionIsDiscardedUnrun) {
  EXPECT_EQ(post_counted(backend_->qt_thread(), ledger_), QueueResult::queued);
  backend_.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(ledger_->runs, 0);
  EXPECT_EQ(ledger_->frees, 1);
}

TEST_F(PostGuardTest, AHandleCopiedAfterTheFirstWasDroppedStillPosts) {
  auto first = std::make_unique<QtThreadHandle>(backend_->qt_thread());
  QtThreadHandle copy = *first;
  first.reset();
  EXPECT_EQ(post_counted(copy, ledger_), QueueResult::queued);
  EXPECT_TRUE(test::spin_until([&] { return ledger_->runs == 1; }));
}

TEST_F(PostGuardTest, PostsFromOneThreadRunInTheirOrder) {
  std::vector<int> order;
  on_other_thread([&, handle = backend_->qt_thread()] {
    for (int i = 0; i < 50; ++i)
      queue_result(handle, [&order, i](ChatBackend&) { order.push_back(i); });
  });
  ASSERT_TRUE(test::spin_until([&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(PostGuardTest, ADeliveryThatFindsTheObjectGoneWarnsAndLeavesTheCallUnrun) {
  static std::vector<std::string> warnings;
  warnings.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtWarningMsg) warnings.push_back(message.toStdString());
      });
  const GuardedObjectPointer emptied(nullptr);
  QueuedCall call([data = Counted(ledger_)](ChatBackend&) { data.ran(); });
  invoke_queued_call(emptied, call);
  qInstallMessageHandler(previous);
  EXPECT_EQ(ledger_->runs, 0);
  EXPECT_EQ(ledger_->frees, 0);  // its owner disposes of it
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(kObjectDestroyedWarning)});
}

// Eight threads post while the object is destroyed: every post is queued and then run or
// discarded, or refused, and every closure's data is freed exactly once.
TEST_F(PostGuardTest, PostsRacingTheDestructionStayClean) {
  constexpr int kThreads = 8;
  constexpr int kPostsEach = 400;
  std::atomic<int> queued{0};
  std::atomic<int> refused{0};
  std::atomic<int> started{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, handle = backend_->qt_thread()] {
      started.fetch_add(1);
      for (int i = 0; i < kPostsEach; ++i) {
        const QueueResult result = post_counted(handle, ledger_);
        (result == QueueResult::queued ? queued : refused).fetch_add(1);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  QCoreApplication::processEvents();
  backend_.reset();
  for (std::thread& poster : posters) poster.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(queued.load() + refused.load(), kThreads * kPostsEach);
  EXPECT_EQ(ledger_->frees, kThreads * kPostsEach);
  EXPECT_LE(ledger_->runs, queued.load());
}

}  // namespace
}  // namespace zb::bridge
