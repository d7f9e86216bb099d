/*
 * Wraps GStreamer's webrtcbin as one end of a WebRTC connection with Opus audio in one direction
 * and a text data channel in both. Each peer has its own GLib context and thread: build() sets up
 * the pipeline there, and the SDP calls post work to it and wait with a deadline. The order is
 * createOffer() on one side, answer() with that text on the other, then setAnswer() with the
 * result. Callbacks run on GLib or GStreamer threads, not the caller's, and `closing` mutes them
 * once destruction has begun.
 */
#include "media/rtc_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace media {

namespace {

// One channel here and "2" in the RTP caps below do not conflict: the RTP mapping for Opus is
// written as opus/48000/2 whatever the real channel count is.
constexpr std::string_view kRtcOpusCaps = "audio/x-opus,channel-mapping-family=(int)0,channels=(int)1,rate=(int)48000";
// With its encoding parameters ("OPUS/48000/2"): an offer made before the payloader's caps
// reached webrtcbin, as on a busy machine, otherwise leaves out the channels.
constexpr std::string_view kRtcRtpCaps =
    "application/x-rtp,media=(string)audio,encoding-name=(string)OPUS,clock-rate=(int)48000,payload=(int)96,"
    "encoding-params=(string)2";
constexpr guint64 kRtcSrcQueueBytes = 64 * 1024;

void rtcInitOnce() {
  // Peers can be created from several threads at once; call_once makes the others wait until the
  // first has finished gst_init.
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// One answer handed from the GLib thread (or webrtcbin's own) to a waiting caller.
struct rtcWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  GstStructure* reply = nullptr;  // owned copy
  ~rtcWaiter() {
    if (reply) gst_structure_free(reply);
  }
  // A null r reports an end without a reply, as post() does. The structure belongs to the promise,
  // so it is copied, and only the first call counts, since a second copy would leak the first.
  void finish(const GstStructure* r) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      if (r) reply = gst_structure_copy(r);
      done = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, until, [&] { return done; });
  }
};

using rtcWaiterRef = std::shared_ptr<rtcWaiter>;

// `data` is a shared_ptr on the heap that rtcWaiterFree deletes with the promise. It keeps the
// waiter alive for a reply that comes after the caller has stopped waiting.
void rtcPromiseChanged(GstPromise* p, gpointer data) {
  auto* w = static_cast<rtcWaiterRef*>(data);
  (*w)->finish(gst_promise_get_reply(p));
}
void rtcWaiterFree(gpointer data) { delete static_cast<rtcWaiterRef*>(data); }

}  // namespace

// Shared by the caller, the GLib thread and GStreamer's streaming threads. mu guards channel,
// gathered and built, and cv announces the last two. build() writes the element pointers before
// `built` is set, and create() returns a peer only after seeing that.
struct RtcPeer::Impl {
  Role role = Role::offer;
  RtcCallbacks cb;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* src = nullptr;
  // Atomic because the callbacks read it on other threads without taking mu.
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;
  GstWebRTCDataChannel* channel = nullptr;
  bool gathered = false;
  bool built = false;
  std::string buildError;

  // Runs f on the GLib thread; the caller waits for the end with a bound.
  bool post(std::function<void()> f, std::chrono::steady_clock::time_point until) {
    // The job holds its own share of the waiter. A timeout ends only the wait: the job stays
    // queued and may still run later.
    auto w = std::make_shared<rtcWaiter>();
    auto* job = new std::function<void()>([w, f = std::move(f)] {
      f();
      w->finish(nullptr);
    });
    // Runs the job directly if this thread already owns ctx, otherwise queues it there. The last
    // argument deletes the job in both cases.
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return w->wait(until);
  }

  // Emits one of webrtcbin's promise signals on the GLib thread and waits for its reply.
  base::Result<rtcWaiterRef> promise(std::function<void(GstElement*, GstPromise*)> emit,
                                     std::chrono::steady_clock::time_point until) {
    auto w = std::make_shared<rtcWaiter>();
    GstElement* el = webrtc;
    // One deadline covers both waits: if the signal goes out after 2 s of 5, the reply has 3 s
    // left.
    bool posted = post(
        [el, w, emit = std::move(emit)] {
          GstPromise* p = gst_promise_new_with_change_func(rtcPromiseChanged, new rtcWaiterRef(w), rtcWaiterFree);
          emit(el, p);
          // Drops only the reference made here; webrtcbin keeps its own while the operation is
          // pending.
          gst_promise_unref(p);
        },
        until);
    if (!posted || !w->wait(until)) return base::fail("webrtc: no answer in time");
    // webrtcbin reports a failure as a reply with an "error" field, so a reply in time is not yet
    // a success. The GError read from it is a copy and has to be freed.
    if (w->reply && gst_structure_has_field(w->reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(w->reply, "error", G_TYPE_ERROR, &err, nullptr);
      std::string text = err ? err->message : "error";
      if (err) g_error_free(err);
      return base::fail("webrtc: " + text);
    }
    return w;
  }

  void attachChannel(GstWebRTCDataChannel* ch);
  bool build();
};

namespace {

std::string rtcSdpText(const GstWebRTCSessionDescription* d) {
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

void rtcOnOpen(GstWebRTCDataChannel*, gpointer data) {
  auto* im = static_cast<RtcPeer::Impl*>(data);
  if (!im->closing && im->cb.onOpen) im->cb.onOpen();
}

void rtcOnMessage(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto* im = static_cast<RtcPeer::Impl*>(data);
  if (!im->closing && text && im->cb.onMessage) im->cb.onMessage(text);
}

void rtcOnDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  static_cast<RtcPeer::Impl*>(data)->attachChannel(ch);
}

void rtcOnGathering(GstElement* el, GParamSpec*, gpointer data) {
  auto* im = static_cast<RtcPeer::Impl*>(data);
  GstWebRTCICEGatheringState s{};
  // The signal comes with each change of state, so the earlier states are passed over. Once set,
  // `gathered` stays true, and answer() waits for it.
  g_object_get(el, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lk(im->mu);
    im->gathered = true;
  }
  im->cv.notify_all();
}

GstFlowReturn rtcOnSample(GstAppSink* sink, gpointer data) {
  auto* im = static_cast<RtcPeer::Impl*>(data);
  GstSample* s = gst_app_sink_pull_sample(sink);
  // There is no sample at the end of the stream or during shutdown, which is not an error for the
  // pipeline.
  if (!s) return GST_FLOW_OK;
  GstBuffer* b = gst_sample_get_buffer(s);
  GstMapInfo m;
  if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
    // Copied while the buffer is mapped, because its memory goes back with the sample below.
    std::string frame(reinterpret_cast<const char*>(m.data), m.size);
    gst_buffer_unmap(b, &m);
    if (!im->closing && im->cb.onOpus) im->cb.onOpus(std::move(frame));
  }
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

// A new incoming stream: Opus frames to the callback on the answering side, discarded otherwise.
void rtcOnPad(GstElement*, GstPad* pad, gpointer data) {
  auto* im = static_cast<RtcPeer::Impl*>(data);
  // webrtcbin also announces its sink pads here, such as the one made when the sending track is
  // linked. Those are not incoming streams.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || im->closing) return;
  GstElement* first = nullptr;
  if (im->role == RtcPeer::Role::answer) {
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!depay || !sink) return;
    // Without emit-signals appsink would not call rtcOnSample. With sync off a frame is handed on
    // when it arrives, not when the clock reaches its timestamp.
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(rtcOnSample), im);
    gst_bin_add_many(GST_BIN(im->pipe), depay, sink, nullptr);
    gst_element_link(depay, sink);
    // Elements added to a playing pipeline do not start by themselves. The sink starts before the
    // depayloader and the incoming pad is linked last, so everything downstream is ready when data
    // comes.
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    first = depay;
  } else {
    // The stream needs some consumer, since pushing into an unlinked pad returns a not-linked
    // error upstream.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink) return;
    // With async off the new sink does not wait for a first buffer before it completes its state
    // change.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(im->pipe), sink);
    gst_element_sync_state_with_parent(sink);
    first = sink;
  }
  GstPad* in = gst_element_get_static_pad(first, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

gboolean rtcOnBus(GstBus*, GstMessage* msg, gpointer data) {
  auto* im = static_cast<RtcPeer::Impl*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && !im->closing && im->cb.onFailed) im->cb.onFailed();
  // TRUE keeps the watch installed, so several errors can lead to several onFailed calls.
  return TRUE;
}

}  // namespace

void RtcPeer::Impl::attachChannel(GstWebRTCDataChannel* ch) {
  {
    std::lock_guard lk(mu);
    // The first channel stays and later ones are ignored. The reference taken below is held until
    // the destructor.
    if (channel) return;
    channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  }
  g_signal_connect(ch, "on-open", G_CALLBACK(rtcOnOpen), this);
  g_signal_connect(ch, "on-message-string", G_CALLBACK(rtcOnMessage), this);
  GstWebRTCDataChannelState s{};
  g_object_get(ch, "ready-state", &s, nullptr);
  // The handlers are connected before the state is read. A channel that opened earlier has already
  // sent its signal, and only this check notices it.
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) rtcOnOpen(ch, this);
}

// On the GLib thread, before its loop runs.
bool RtcPeer::Impl::build() {
  // Checks the elements of both roles and those rtcOnPad() makes later, so a missing plugin fails
  // create() with its name and not a running connection.
  for (const char* f : {"webrtcbin", "appsrc", "rtpopuspay", "capsfilter", "rtpopusdepay", "appsink", "fakesink"}) {
    GstElementFactory* fac = gst_element_factory_find(f);
    if (!fac) {
      buildError = std::string("webrtc: the GStreamer element ") + f + " is missing";
      return false;
    }
    gst_object_unref(fac);
  }
  pipe = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  // Audio and the data channel share one transport.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipe), webrtc);
  // Connected before the pipeline plays, so no pad or gathering change goes by unseen.
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(rtcOnPad), this);
  g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(rtcOnGathering), this);
  GstBus* bus = gst_element_get_bus(pipe);
  // The watch attaches to the thread's default context. create() pushes ctx before it calls
  // build(), so the messages arrive in this peer's own loop.
  gst_bus_add_watch(bus, rtcOnBus, this);
  gst_object_unref(bus);

  if (role == Role::offer) {
    src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* opus = gst_caps_from_string(std::string(kRtcOpusCaps).c_str());
    GstCaps* rtp = gst_caps_from_string(std::string(kRtcRtpCaps).c_str());
    // The source stamps each frame with the time it is pushed, so sendOpus() sets only a duration.
    g_object_set(src, "caps", opus, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "max-bytes",
                 kRtcSrcQueueBytes, nullptr);
    g_object_set(pay, "pt", kRtcOpusPayloadType, nullptr);
    g_object_set(filter, "caps", rtp, nullptr);
    // The element holds its own reference. The RTP caps are kept longer because the transceiver
    // below needs them too.
    gst_caps_unref(opus);
    gst_bin_add_many(GST_BIN(pipe), src, pay, filter, nullptr);
    // Linking the filter requests a sink pad from webrtcbin, which creates the transceiver fetched
    // below as number 0.
    if (!gst_element_link_many(src, pay, filter, webrtc, nullptr)) {
      gst_caps_unref(rtp);
      buildError = "webrtc: the Opus track cannot be linked";
      return false;
    }
    // The track's codec, so the offer describes it before any frame has flowed.
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &tr);
    if (tr) {
      g_object_set(tr, "codec-preferences", rtp, nullptr);
      gst_object_unref(tr);
    }
    gst_caps_unref(rtp);
  } else {
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(rtcOnDataChannel), this);
    GstCaps* rtp = gst_caps_from_string(std::string(kRtcRtpCaps).c_str());
    GstWebRTCRTPTransceiver* tr = nullptr;
    // The answering side only receives audio, and this is declared before the offer is applied.
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, rtp, &tr);
    gst_caps_unref(rtp);
    if (tr) gst_object_unref(tr);
  }
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    buildError = "webrtc: the pipeline does not start";
    return false;
  }
  // webrtcbin makes a data channel only after it has left the NULL state, so this follows the
  // start of the pipeline. It still precedes the first offer, which then describes the channel
  // too.
  if (role == Role::offer) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", std::string(kRtcChannelLabel).c_str(), nullptr, &ch);
    if (!ch) {
      buildError = "webrtc: the data channel cannot be made";
      return false;
    }
    attachChannel(ch);
    // attachChannel() took its own reference, so the one from the signal is given back.
    g_object_unref(ch);
  }
  return true;
}

RtcPeer::RtcPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<RtcPeer>> RtcPeer::create(Role role, RtcCallbacks cb, std::chrono::milliseconds wait) {
  rtcInitOnce();
  auto im = std::make_unique<Impl>();
  im->role = role;
  im->cb = std::move(cb);
  im->ctx = g_main_context_new();
  im->loop = g_main_loop_new(im->ctx, FALSE);
  Impl* p = im.get();
  im->thread = std::thread([p] {
    g_main_context_push_thread_default(p->ctx);
    bool ok = p->build();
    {
      std::lock_guard lk(p->mu);
      // Set after a failed build too, because the destructor waits for it.
      p->built = true;
      // create() reads an empty buildError as success, so a failure must have some text.
      if (!ok && p->buildError.empty()) p->buildError = "webrtc: setup failed";
    }
    p->cv.notify_all();
    // Runs even if build() failed: the destructor does its clean-up as a job on this loop.
    g_main_loop_run(p->loop);
    g_main_context_pop_thread_default(p->ctx);
  });
  // The peer owns Impl from here on, so the failure returns below run the destructor, which stops
  // and joins the thread.
  std::unique_ptr<RtcPeer> peer(new RtcPeer(std::move(im)));
  // Declared after peer and therefore released before it: on the failure paths the destructor
  // locks this same mutex.
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_for(lk, wait, [p] { return p->built; })) return base::fail("webrtc: setup took too long");
  if (!p->buildError.empty()) return base::fail(p->buildError);
  return peer;
}

// Must not run on the peer's own GLib thread, for example from a callback there, since it joins
// that thread.
RtcPeer::~RtcPeer() {
  Impl* im = impl_.get();
  im->closing = true;
  {
    std::unique_lock lk(im->mu);
    // There is no time limit: when create() gave up early, build() is still using Impl and has to
    // end first.
    im->cv.wait(lk, [im] { return im->built; });  // the thread has started its loop (or will at once)
  }
  auto stop = [im] {
    GstWebRTCDataChannel* ch = nullptr;
    {
      std::lock_guard lk(im->mu);
      // Taken out under the lock, so a later sendText() finds no channel. The handlers hold a bare
      // pointer to Impl and are disconnected before it goes away.
      std::swap(ch, im->channel);
    }
    if (ch) {
      g_signal_handlers_disconnect_by_data(ch, im);
      g_object_unref(ch);
    }
    if (im->pipe) {
      // The NULL state stops the streaming threads before the pipeline is released. webrtc and src
      // belong to the pipeline and go with it.
      gst_element_set_state(im->pipe, GST_STATE_NULL);
      gst_object_unref(im->pipe);
      im->pipe = nullptr;
    }
    // Called from a job on the loop itself, because a quit issued before g_main_loop_run() would
    // have no effect.
    g_main_loop_quit(im->loop);
  };
  // The loop may not be running yet: invoke queues the call until it does.
  auto* job = new std::function<void()>(stop);
  g_main_context_invoke_full(
      im->ctx, G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  im->thread.join();
  // Freed after the join, as the thread uses both until it ends.
  g_main_loop_unref(im->loop);
  g_main_context_unref(im->ctx);
}

base::Result<std::string> RtcPeer::createOffer(std::chrono::milliseconds wait) {
  // Both steps share this deadline. Unlike answer(), this does not wait for candidate gathering.
  auto until = std::chrono::steady_clock::now() + wait;
  auto offered = impl_->promise(
      [](GstElement* el, GstPromise* p) { g_signal_emit_by_name(el, "create-offer", nullptr, p); }, until);
  if (!offered) return base::fail(offered.error());
  GstWebRTCSessionDescription* offer = nullptr;
  // The description read from the reply is a separate copy, so it is freed here after it has been
  // set.
  if (!(*offered)->reply ||
      !gst_structure_get((*offered)->reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) || !offer)
    return base::fail("webrtc: no offer");
  std::string text = rtcSdpText(offer);
  auto set = impl_->promise(
      [offer](GstElement* el, GstPromise* p) { g_signal_emit_by_name(el, "set-local-description", offer, p); }, until);
  gst_webrtc_session_description_free(offer);
  if (!set) return base::fail(set.error());
  return text;
}

namespace {
base::Result<GstWebRTCSessionDescription*> rtcParse(const std::string& sdp, GstWebRTCSDPType type) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) return base::fail("webrtc: bad SDP");
  // Text can parse and still have no media section, which leaves nothing to negotiate.
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return base::fail("webrtc: SDP without media");
  }
  // The description takes over msg, so msg is freed above only on refusal. The caller frees the
  // description.
  return gst_webrtc_session_description_new(type, msg);
}
}  // namespace

base::Result<void> RtcPeer::setAnswer(const std::string& sdp, std::chrono::milliseconds wait) {
  auto desc = rtcParse(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!desc) return base::fail(desc.error());
  GstWebRTCSessionDescription* d = *desc;
  // webrtcbin accepts an answer only after its own offer has been set, so createOffer() has to
  // come first.
  auto set = impl_->promise(
      [d](GstElement* el, GstPromise* p) { g_signal_emit_by_name(el, "set-remote-description", d, p); },
      std::chrono::steady_clock::now() + wait);
  gst_webrtc_session_description_free(d);
  if (!set) return base::fail(set.error());
  return {};
}

bool RtcPeer::sendOpus(std::string_view frame) {
  // src exists only on the offering side, so an answering peer gets false here.
  if (!impl_->src || frame.empty()) return false;
  GstBuffer* b = gst_buffer_new_memdup(frame.data(), frame.size());
  GST_BUFFER_DURATION(b) = std::chrono::nanoseconds(kRtcFrameTime).count();
  // The push takes over the buffer whatever it returns, so there is nothing to free. True means
  // the frame was queued, not that it was sent.
  return gst_app_src_push_buffer(GST_APP_SRC(impl_->src), b) == GST_FLOW_OK;
}

base::Result<std::string> RtcPeer::answer(const std::string& offerSdp, std::chrono::milliseconds wait) {
  // One deadline for every step: if setting the descriptions uses 4 s of 10, gathering and the
  // final read have 6 s left.
  auto until = std::chrono::steady_clock::now() + wait;
  auto desc = rtcParse(offerSdp, GST_WEBRTC_SDP_TYPE_OFFER);
  if (!desc) return base::fail(desc.error());
  GstWebRTCSessionDescription* d = *desc;
  auto set = impl_->promise(
      [d](GstElement* el, GstPromise* p) { g_signal_emit_by_name(el, "set-remote-description", d, p); }, until);
  gst_webrtc_session_description_free(d);
  if (!set) return base::fail(set.error());
  auto made = impl_->promise(
      [](GstElement* el, GstPromise* p) { g_signal_emit_by_name(el, "create-answer", nullptr, p); }, until);
  if (!made) return base::fail(made.error());
  GstWebRTCSessionDescription* ans = nullptr;
  if (!(*made)->reply ||
      !gst_structure_get((*made)->reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr) || !ans)
    return base::fail("webrtc: no answer");
  auto local = impl_->promise(
      [ans](GstElement* el, GstPromise* p) { g_signal_emit_by_name(el, "set-local-description", ans, p); }, until);
  gst_webrtc_session_description_free(ans);
  if (!local) return base::fail(local.error());
  {
    // Setting the local description starts the gathering. Waiting for its end puts the candidates
    // into the returned text, so they need no separate exchange.
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_until(lk, until, [this] { return impl_->gathered; }))
      return base::fail("webrtc: candidate gathering did not end");
  }
  // The local description now carries the gathered candidates.
  auto text = std::make_shared<std::string>();
  GstElement* el = impl_->webrtc;
  if (!impl_->post(
          [el, text] {
            GstWebRTCSessionDescription* cur = nullptr;
            g_object_get(el, "local-description", &cur, nullptr);
            if (cur) {
              *text = rtcSdpText(cur);
              gst_webrtc_session_description_free(cur);
            }
          },
          until) ||
      text->empty())
    return base::fail("webrtc: no local description");
  return *text;
}

bool RtcPeer::sendText(std::string_view text) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    // A reference of its own keeps the channel valid during the send, even if the destructor's job
    // drops the stored one, and mu need not be held meanwhile.
    if (impl_->channel) ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->channel));
  }
  if (!ch) return false;
  GError* err = nullptr;
  // The call needs a zero-terminated string, hence the copy; the text is sent up to its first zero
  // byte.
  gboolean ok = gst_webrtc_data_channel_send_string_full(ch, std::string(text).c_str(), &err);
  if (err) g_error_free(err);
  g_object_unref(ch);
  return ok;
}

}  // namespace media
