// Images: normalising a 12-megapixel JPEG to a PNG within 2560 px on one core, against decoding
// the same JPEG alone; staging throughput (check, digest, store, take) against the digest; and
// staging through a live relay on loopback (the phone's upload, the Mac's checked pull) against
// the same staging in process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/digest.h"
#include "bench/load.h"
#include "media/image_normalize.h"
#include "media/image_pull.h"
#include "media/image_testing.h"
#include "media/media_store.h"
#include "relay/accounts.h"
#include "relay/link_testing.h"

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A 12 MP JPEG (a colour gradient) at quality 90.
std::string photo() { return media::testing::encodeJpeg(4000, 3000, 90); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  std::string jpeg = photo();
  media::CodecTool tool;
  std::vector<double> norm, decode, inproc;
  size_t outBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    double t0 = nowMs();
    auto d = media::decodeJPEG(jpeg, true);
    double t1 = nowMs();
    auto png = media::normalizeImageToPNG(jpeg, tool);
    double t2 = nowMs();
    auto fallback = media::normalizeInProcess(jpeg);
    double t3 = nowMs();
    if (!d || !png || !fallback) {
      std::fprintf(stderr, "image_load: normalisation failed\n");
      return 1;
    }
    outBytes = png->size();
    decode.push_back(t1 - t0);
    norm.push_back(t2 - t1);
    inproc.push_back(t3 - t2);
  }
  double n50 = load::pct(norm, 0.5), d50 = load::pct(decode, 0.5), i50 = load::pct(inproc, 0.5);
  std::printf("12 MP JPEG of %zu bytes -> PNG of %zu bytes\n", jpeg.size(), outBytes);
  load::summary("images: normalise 12 MP JPEG p50", load::text("%.1f ms", n50), load::text("%.1f ms decode only", d50),
                load::text("%.2fx", n50 / std::max(0.001, d50)), load::verdict("< 300 ms", n50 < 300));
  load::summary("images: in-process fallback 12 MP p50", load::text("%.1f ms", i50),
                load::text("%.1f ms decode only", d50), load::text("%.2fx", i50 / std::max(0.001, d50)),
                load::verdict("< 300 ms", i50 < 300));

  // Staging: a 2 MB photo checked, digested, stored and taken, as the routes do.
  std::string staged = media::testing::encodeJpeg(1600, 1200, 95);
  media::MediaStore store;
  int n = 0;
  double t0 = nowMs();
  while (nowMs() - t0 < 1000.0 * rounds / 5) {
    auto info = media::detectAndValidateImage(staged);
    media::MediaEntry e;
    e.id = "bench" + std::to_string(n++) + "xxxxxxxxxxxxx";
    e.user = "bob";
    e.dev = "mac";
    e.sha256 = base::sha256Hex(staged);
    e.mime = info->mime;
    e.data = staged;
    (void)store.put(std::move(e));
    (void)store.take("bench" + std::to_string(n - 1) + "xxxxxxxxxxxxx", "bob", "mac");
  }
  double stageS = (nowMs() - t0) / 1000;
  int m = 0;
  double t1 = nowMs();
  while (nowMs() - t1 < 1000.0 * rounds / 5) {
    (void)base::sha256Hex(staged);
    ++m;
  }
  double digestS = (nowMs() - t1) / 1000;
  double mb = static_cast<double>(staged.size()) / 1e6;
  load::summary("images: staging throughput", load::text("%.0f MB/s", n * mb / stageS),
                load::text("%.0f MB/s digest only", m * mb / digestS),
                load::text("%.2fx", (n / stageS) / std::max(0.001, m / digestS)));

  // The same photo through a live relay: uploaded as the phone, pulled once by the Mac (its
  // digest and content checked), one after the other.
  relay::testing::LiveRelay live;
  if (!live.ok) {
    std::fprintf(stderr, "image_load: relay did not start\n");
    return 1;
  }
  relay::accountsRoutes(*live.r, live.mux);
  media::mediaRoutes(*live.r, live.mux);
  live.online("mac");
  base::Client phone;
  const std::string digest = base::sha256Hex(staged);
  int k = 0;
  double t2 = nowMs();
  while (nowMs() - t2 < 1000.0 * rounds / 5) {
    auto q = live.request("POST", "/api/media/upload", live.session, staged);
    q.headers.set("X-Kelvane-Device", "mac");
    auto up = phone.fetchBlocking(std::move(q));
    auto v = up ? base::json::parse(up->body) : base::Result<base::json::Value>(base::fail("no answer"));
    std::string id = v && v->is_object() ? base::json::getString(v->get_object(), "id").value_or("") : "";
    auto got = media::pullRelayMediaBlocking(live.url(""), live.mac, id, digest, std::nullopt);
    if (!got || *got != staged) {
      std::fprintf(stderr, "image_load: staging through the relay failed: %s\n",
                   got ? "other bytes" : got.error().text().c_str());
      return 1;
    }
    ++k;
  }
  double liveS = (nowMs() - t2) / 1000;
  load::summary("images: staging through a live relay", load::text("%.0f MB/s", k * mb / liveS),
                load::text("%.0f MB/s in process", n * mb / stageS),
                load::text("%.2fx", (k / liveS) / std::max(0.001, n / stageS)));
  return 0;
}
