// Stand-ins for the IPC sockets of Wayland compositors that cannot run here, speaking their wire
// forms on real Unix sockets in a test's temp directory:
//   - SwayIpcStandIn: the i3 IPC protocol of Sway (14-byte header "i3-ipc", payload length and
//     message type in host byte order, JSON payload): the layout-tree request, the window-event
//     subscription and window events pushed to subscribers.
//   - HyprlandStandIn: Hyprland's request socket (one request per connection, answered and
//     closed) and its event socket (lines "name>>data\n").
// Each records what it received, so tests can check exact request bytes, and can misbehave on
// request (withheld, stalled, oversized or broken replies).
//
//   testing::TempDir dir;
//   testing::SwayIpcStandIn sway(dir.path() / "sway.sock");
//   sway.SetTree(R"({"nodes":[{"focused":true,"app_id":"foot","name":"~"}]})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::testing {

// A Unix stream socket server at `path`: one thread accepts, and each connection runs `handler`
// on a thread of its own, with a blocking descriptor. Stop() shuts every connection down (a
// blocked read in a handler sees the end of the stream), joins every thread, then closes.
class UnixSocketServer {
 public:
  using Handler = std::function<void(int fd)>;
  UnixSocketServer(std::filesystem::path path, Handler handler);
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  bool Listening() const { return listen_fd_ >= 0; }
  const std::filesystem::path& Path() const { return path_; }
  void Stop();

  // Blocking helpers for handlers: false at the end of the stream or on an error.
  static bool ReadExactly(int fd, void* buf, size_t n);
  static bool WriteAll(int fd, std::string_view data);

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
  };
  void AcceptLoop();

  std::filesystem::path path_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

class SwayIpcStandIn {
 public:
  static constexpr uint32_t kGetTree = 4;
  static constexpr uint32_t kSubscribe = 2;
  static constexpr uint32_t kWindowEvent = 0x80000003;

  explicit SwayIpcStandIn(std::filesystem::path path);
  ~SwayIpcStandIn();

  // The layout tree the tree request is answered with.
  void SetTree(std::string json);
  // Bytes sent instead of a whole reply to a tree request; the connection is closed after them.
  void SetTreeReplyRaw(std::string bytes);
  // Tree requests are read and never answered (until the stand-in stops or the client leaves).
  void WithholdTreeReplies(bool withhold);

  // Every message received, header and payload as they came, in arrival order.
  std::vector<std::string> Requests() const;
  int TreeRequests() const;
  // Waits (real time) until `n` connections subscribed in all.
  bool WaitSubscriptions(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A message to every subscribed connection.
  void SendEvent(const std::string& payload, uint32_t type = kWindowEvent);
  // Bytes as they are to every subscribed connection.
  void SendRaw(const std::string& bytes);
  // Ends every subscribed connection (its client sees the end of the stream).
  void CloseSubscribers();

  // A message's bytes: "i3-ipc", length and type in host order, payload.
  static std::string Message(uint32_t type, const std::string& payload);
  const std::filesystem::path& Path() const { return server_.Path(); }

 private:
  void Serve(int fd);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string tree_ = "{}";
  std::string raw_reply_;
  bool raw_ = false;
  bool withhold_ = false;
  std::vector<std::string> requests_;
  int tree_requests_ = 0;
  int subscriptions_ = 0;
  std::vector<int> subscribers_;
  UnixSocketServer server_;  // last: its threads use the members above
};

class HyprlandStandIn {
 public:
  // The answer to each request: `pieces` written in order with `pause` between them, then the
  // connection is closed, unless `stall`, which keeps it open without a word more.
  struct Reply {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    bool stall = false;
  };

  // Sockets in <runtime_dir>/hypr/<signature>/.
  HyprlandStandIn(const std::filesystem::path& runtime_dir, const std::string& signature);
  ~HyprlandStandIn();

  void SetReply(Reply reply);
  // A reply of one piece.
  void SetReply(std::string json) { SetReply(Reply{{std::move(json)}, {}, false}); }
  // The bytes of each request, in arrival order.
  std::vector<std::string> Requests() const;
  // Waits (real time) until `n` event connections were made in all.
  bool WaitEventListeners(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Bytes written as they are to every event connection (lines carry their own "\n").
  void SendEvents(const std::string& bytes);
  // Ends every event connection.
  void CloseEventListeners();

  std::filesystem::path Dir() const { return dir_; }

 private:
  void ServeRequest(int fd);
  void ServeEvents(int fd);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;
  std::vector<std::string> requests_;
  int listeners_seen_ = 0;
  std::vector<int> listeners_;
  UnixSocketServer requests_server_;
  UnixSocketServer events_server_;
};

}  // namespace zorvik::testing
