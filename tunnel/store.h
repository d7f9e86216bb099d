#pragma once
// The relay's in-memory store of preview tunnels: the tickets (each lets a browser reach one
// loopback port of one paired Mac), the control connection of each Mac agent, the requests
// waiting for an agent, and each user's recent mint times. Nothing of it is persisted.
// Lock order: the relay-wide mutex, then the store's own; no store operation waits or fails
// under its mutex.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/websocket.h"
#include "relay/relay.h"
#include "relay/signal.h"
#include "tunnel/page_state.h"
#include "tunnel/policy.h"

namespace tunnel {

inline constexpr auto kTicketIdle = std::chrono::minutes(15);
inline constexpr auto kTicketMaxAge = std::chrono::hours(2);
inline constexpr int kTicketSlots = 32;
inline constexpr auto kSlotWait = std::chrono::seconds(35);
inline constexpr auto kMintWindow = std::chrono::seconds(60);
inline constexpr size_t kMintsPerWindow = 20;
inline constexpr size_t kMintUsersMax = 128;
inline constexpr size_t kTicketsPerUser = 8;
inline constexpr auto kFrameWriteWait = std::chrono::seconds(10);
inline constexpr auto kProgressEvery = std::chrono::seconds(5);  // a streaming request's touch of its ticket

// One control frame, either way, as one JSON text message.
struct tunnelFrame {
  std::string type, id, method, path;
  HeaderTable header;
  int64_t port = 0;
  std::string host;
  bool tls = false, body = false;
  int64_t length = 0;
  bool ws = false, ok = false;
  int64_t status = 0;
  std::string error;
};
// Keys in order; every key but type and id left out when empty, zero or false.
std::string encodeFrame(const tunnelFrame& f);
base::Result<tunnelFrame> decodeFrame(std::string_view text);

struct tunnelTicket {
  std::string id, user, dev, host, session;
  int port = 0;
  bool tls = false;
  base::SysTime created{}, used{};  // used: guarded by the store's mutex
  int inflight = 0;                 // guarded by the store's mutex
  base::BoundedQueue<char> slots{kTicketSlots};  // the free slots
  // Fired when the ticket leaves the store, with the store's mutex held (and the relay's, on a
  // logout or a retired device): its callbacks take neither.
  relay::SignalPtr ctx = std::make_shared<relay::Signal>();
  // The app's cookies and local storage, for as long as the ticket lives.
  std::shared_ptr<tunnelPageState> page = std::make_shared<tunnelPageState>();

  tunnelTicket();
  void cancel() { ctx->fire(); }
};
using TicketPtr = std::shared_ptr<tunnelTicket>;

// One live control websocket of a Mac agent. Its frames are written in order by one writer
// on the connection's own thread, which takes every frame queued meanwhile in one go: a
// request on another thread hands its frame over and waits for no one's turn.
class tunnelAgent : public std::enable_shared_from_this<tunnelAgent> {
 public:
  // ws may be null (a store test's stand-in).
  tunnelAgent(relay::Device dev, std::unique_ptr<base::WebSocket> ws);
  const relay::Device dev;
  base::WebSocket* ws() const { return ws_.get(); }

  // Writes the frame after those queued before it; a write that is not done within 10 s
  // drops the connection and fails.
  boost::asio::awaitable<base::Result<void>> send(const tunnelFrame& f);
  // Queues the frame without waiting for its write; `failed` runs (on any thread, at most
  // once) when it is not written.
  void post(const tunnelFrame& f, std::function<void()> failed);
  // A ping in the writer's order, bounded by `wait`.
  boost::asio::awaitable<base::Result<void>> ping(std::chrono::milliseconds wait);
  // Writes what is queued until the connection ends; run beside the reader on the
  // connection's coroutine. A failed write drops the connection.
  boost::asio::awaitable<void> writeLoop();
  // Drops the connection, once, failing what is still queued; later calls do nothing.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  struct outgoing {
    std::string text;
    bool isPing = false;
    std::chrono::milliseconds wait{0};
    std::function<void()> failed;        // a posted frame's
    base::Result<void> result;           // set before done closes
    base::BoundedQueue<char> done{1};    // closed once written or failed
    void finish(base::Result<void> r);
  };
  using OutPtr = std::shared_ptr<outgoing>;
  // Queues o; false (o failed) once the connection is closed.
  bool enqueue(OutPtr o);
  boost::asio::awaitable<base::Result<void>> waitFor(OutPtr o);
  std::unique_ptr<base::WebSocket> ws_;
  std::mutex qmu_;
  std::vector<OutPtr> queue_;           // guarded by qmu_
  base::BoundedQueue<char> kick_{1};    // holds an item when the writer has frames to take
  std::atomic<bool> closed_{false};
};
using AgentPtr = std::shared_ptr<tunnelAgent>;

// A body handed from the task that reads it, on its connection's thread, to a task on another
// thread, a few pieces ahead of the taker: neither waits for the other's turn at every piece.
struct bodyPieces {
  static constexpr size_t kAhead = 4;            // pieces queued at most
  static constexpr size_t kPieceBytes = 262144;  // read at most per piece
  bodyPieces() {
    for (size_t i = 0; i < kAhead; ++i) room.tryPush(1);
  }
  base::BoundedQueue<std::string> items{kAhead};  // closed by the reader once it stops
  base::BoundedQueue<char> room{kAhead};          // one item per free place; closed by the taker
  std::atomic<bool> whole{false};                 // set before items closes once the body's end was read
  std::atomic<uint64_t> fed{0};                   // bytes read so far
  std::atomic<int64_t> fedAt{0};                  // steady time of the last piece read, 0 before one
};
using PiecesPtr = std::shared_ptr<bodyPieces>;

// Reads src into the pieces until its end, a read error or the taker closing `room`. The taker
// sees any stop but the body's end as a broken body. Progress, when given, runs at most every
// 5 s while bytes come.
boost::asio::awaitable<void> feedPieces(base::BodyReader& src, bodyPieces& to, std::function<void()> progress = {});

// The pieces read back as a body. Any thread; closes `room` when it goes.
class piecesBody final : public base::BodyReader {
 public:
  explicit piecesBody(PiecesPtr p) : p_(std::move(p)) {}
  ~piecesBody() override { p_->room.close(); }

  // The next bytes as they were queued, at most max: a piece that fits is handed on as it is,
  // never copied. Empty at the body's end; fails as a read does (a broken body, the deadline).
  boost::asio::awaitable<base::Result<std::string>> take(size_t max = SIZE_MAX);
  // The same without waiting: what has already arrived, if anything.
  std::optional<std::string> takeQueued(size_t max = SIZE_MAX);

 protected:
  boost::asio::awaitable<base::Result<size_t>> fill(char* p, size_t n, std::optional<base::SteadyTime> deadline) override;
  size_t fillBytes() const override { return bodyPieces::kPieceBytes; }

 private:
  // Makes the next queued piece the current one: false at the body's clean end.
  boost::asio::awaitable<base::Result<bool>> next(std::optional<base::SteadyTime> deadline);
  std::string cut(size_t max);  // up to max bytes of the current piece
  PiecesPtr p_;
  std::string piece_;
  size_t at_ = 0;
  std::optional<boost::asio::steady_timer> timer_;
};

// What the Mac answered for one request: status, headers and the agent's upload as the body.
struct tunnelResponse {
  int status = 0;
  HeaderTable header;
  PiecesPtr body = std::make_shared<bodyPieces>();  // the upload, read on its connection's thread
  base::BoundedQueue<char> finished{1};  // closed by the taker once done with the body
};
// The Mac's data websocket for one request.
struct tunnelSocket {
  std::unique_ptr<base::WebSocket> conn;
  std::string proto;
  base::BoundedQueue<char> taken{1};  // closed by the taker: it owns conn from then on
};

// One request waiting on an agent: a mint probe or a proxied browser request.
struct tunnelPending {
  std::string id;
  relay::Device dev;
  base::BodyReader* body = nullptr;  // the browser's body, or none; guarded by the store's mutex
  PiecesPtr pieces;  // the browser's body as its handler reads it, when it has one
  bool bodyTook = false, resTook = false, wsTook = false;  // guarded by the store's mutex
  base::BoundedQueue<char> bodyDone{1};  // closed when the agent's body download ends
  std::function<void()> abortRead;       // aborts reading the browser's body; set before addPending
  base::BoundedQueue<std::shared_ptr<tunnelResponse>> res{1};
  base::BoundedQueue<std::shared_ptr<tunnelSocket>> ws{1};
  base::BoundedQueue<tunnelFrame> fail{1};
  base::BoundedQueue<tunnelFrame> probe{1};
  base::BoundedQueue<char> done{1};  // closed by finishPending
};
using PendingPtr = std::shared_ptr<tunnelPending>;

PendingPtr newTunnelPending(const std::string& user, const std::string& dev);

// The claim kinds of the agent endpoints.
enum class Claim { ctl, body, res, ws };

class tunnelStore final : public relay::Tunnels {
 public:
  explicit tunnelStore(base::Clock& clock = base::Clock::system()) : clock_(clock) {}

  // True (and now recorded) when fewer than 20 mints of the user lie in the last 60 s.
  bool allowMint(const std::string& user);
  // An identical ticket refreshed, or a new one (evicting the user's least recently used
  // beyond 8).
  TicketPtr mint(const std::string& user, const std::string& dev, const std::string& session, const std::string& host,
                 int port, bool tls);
  TicketPtr lookup(const std::string& id);
  // The earlier of used + 15 min and created + 2 h.
  base::SysTime expiry(const tunnelTicket& t);
  // Takes one of the ticket's slots: false after `wait`, when the waiting coroutine is
  // cancelled, or when the ticket is no longer stored.
  boost::asio::awaitable<bool> acquire(TicketPtr t, std::chrono::milliseconds wait = kSlotWait);
  // The same, giving up as well once `stop` is closed.
  boost::asio::awaitable<bool> acquire(TicketPtr t, std::chrono::milliseconds wait, base::BoundedQueue<char>& stop);
  void release(const TicketPtr& t);
  void touch(const TicketPtr& t);
  // False when no ticket has the id, or user is given and is not the owner.
  bool drop(const std::string& id, const std::string& user);
  void dropSession(const std::string& hash) override;
  void dropDevice(const std::string& user, const std::string& device) override;
  // The user's live tickets as the tickets API lists them.
  base::json::Array list(const std::string& user);

  void setAgent(const AgentPtr& a);
  void removeAgent(const AgentPtr& a);
  AgentPtr agentFor(const std::string& user, const std::string& dev);

  void addPending(const PendingPtr& p);
  void finishPending(const PendingPtr& p);
  PendingPtr claim(const std::string& id, const std::string& user, const std::string& dev, Claim kind);
  // The browser's body while it is not sealed.
  base::BodyReader* bodyOf(const PendingPtr& p);
  // Clears the body; whether the agent had taken it.
  bool sealBody(const PendingPtr& p);

  size_t pendingCount();
  size_t ticketCount();
  base::SysTime now() const { return clock_.now(); }

 private:
  base::SysTime clock() const { return clock_.now(); }
  void pruneLocked(base::SysTime now);
  void removeLocked(std::map<std::string, TicketPtr>::iterator it);

  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, TicketPtr> tickets_;
  std::map<std::pair<std::string, std::string>, AgentPtr> agents_;
  std::map<std::string, PendingPtr> pending_;
  std::map<std::string, std::vector<base::SysTime>> mints_;
};

// RFC 3339 in UTC with whole seconds and "Z".
std::string utcSeconds(base::SysTime t);

}  // namespace tunnel
