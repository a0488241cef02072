/*
 * Exercises tokens that learn of a stop from a caller's predicate, from a flag shared by several
 * sources, from a cancel on one source, or from a socket whose far end closes. The socket tests
 * use a connected local pair: one end is handed to the source and the other plays the client. A
 * departure may be noticed late, so that test polls against a deadline, while predicate, flag and
 * cancel must show on the next call.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/stop_token.h"

using namespace velmora::http;

namespace {

/// Asks until the token says stop, for at most a generous while (the socket is looked at
/// only every few milliseconds).
bool stops_eventually(const StopToken& token) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (token.stop_requested()) return true;
    std::this_thread::yield();
  }
  return false;
}

struct SocketPair {
  // -1 marks an end as already closed. A test that closes an end itself must write -1 back, or the
  // destructor closes that number a second time.
  int ours = -1, theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};

}  // namespace

TEST(StopToken, DefaultAndPredicateTokens) {
  StopToken never;
  EXPECT_FALSE(never.stop_requested());
  EXPECT_FALSE(never.should_stop()());

  bool flag = false;
  StopToken asked([&] { return flag; });
  auto fn = asked.should_stop();
  EXPECT_FALSE(fn());
  flag = true;
  EXPECT_TRUE(fn());
  flag = false;
  EXPECT_TRUE(asked.stop_requested()) << "once stopped, a token stays stopped";
}

TEST(StopToken, StopsWhenTheServerStopsOrTheRequestIsCancelled) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  SocketPair pair;
  StopSource first(stopping, pair.ours);
  StopSource second(stopping, pair.ours);
  StopToken a = first.token(), b = second.token();
  EXPECT_FALSE(a.stop_requested());
  EXPECT_FALSE(b.stop_requested());

  second.cancel();
  // Both sources watch one flag and one socket, so only the cancel can tell the tokens apart here.
  EXPECT_FALSE(a.stop_requested());
  EXPECT_TRUE(b.stop_requested());

  *stopping = true;
  EXPECT_TRUE(a.stop_requested());
}

TEST(StopToken, NoticesThatThePeerLeftButNotThatItSentMore) {
  SocketPair pair;
  StopSource source(nullptr, pair.ours);
  StopToken token = source.token();
  ASSERT_EQ(::write(pair.theirs, "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_FALSE(token.stop_requested()) << "a pipelined request is not a departure";

  ::close(pair.theirs);
  pair.theirs = -1;
  EXPECT_TRUE(stops_eventually(token));
}

TEST(StopToken, OutlivesItsRequestWithoutTouchingTheSocketAgain) {
  SocketPair pair;
  std::function<bool()> should_stop;
  {
    StopSource source(nullptr, pair.ours);
    should_stop = source.token().should_stop();
  }
  // The connection may be closed and its number reused; the token no longer looks at it.
  ::close(pair.theirs);
  pair.theirs = -1;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(should_stop());
}
