// The recognition frames, the hot-word filters and corpus, and the transcript corrections.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/gzip.h"
#include "base/json.h"
#include "base/utf8.h"
#include "media/voice_codec.h"
#include "media/voice_correct.h"
#include "media/voice_doubao.h"
#include "media/voice_terms.h"

namespace media {
namespace {

std::string u32be(uint32_t v) {
  std::string s;
  for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>((v >> k) & 0xFF));
  return s;
}
std::string header(uint8_t type, uint8_t flags, bool gz) {
  return std::string{0x11, static_cast<char>((type << 4) | flags), static_cast<char>(0x10 | (gz ? 1 : 0)), 0};
}
std::string pcm(std::initializer_list<int16_t> samples) {
  std::string s;
  for (int16_t v : samples) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

TEST(BigmodelFrames, ClientFramesByteForByte) {
  std::string audio = encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, "abcd", false, false);
  EXPECT_EQ(audio, std::string("\x11\x20\x00\x00\x00\x00\x00\x04", 8) + "abcd");
  EXPECT_EQ(encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, "", true, false), std::string("\x11\x22\x00\x00\x00\x00\x00\x00", 8));
  std::string req = encodeDoubaoBigmodelPacket(kBigmodelFullRequest, "{}", false, true);
  ASSERT_GE(req.size(), 8u);
  EXPECT_EQ(req.substr(0, 4), std::string("\x11\x10\x11\x00", 4));
  EXPECT_EQ(req.substr(4, 4), u32be(static_cast<uint32_t>(req.size() - 8)));
  EXPECT_EQ(base::gunzip(req.substr(8), 100).value_or(""), "{}");
}

TEST(BigmodelFrames, RequestKeysSortedWithOptionalCorpus) {
  EXPECT_EQ(doubaoBigmodelRequest(std::nullopt),
            R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
            R"("request":{"enable_ddc":true,"enable_itn":true,"enable_nonstream":true,"enable_punc":true,)"
            R"("model_name":"bigmodel","result_type":"full","show_utterances":true,"vad_segment_duration":2400},)"
            R"("user":{"uid":"kelvane-mac"}})");
  std::string with = doubaoBigmodelRequest(std::string(R"({"context_type":"dialog_ctx"})"));
  EXPECT_NE(with.find(R"("request":{"corpus":{"context":"{\"context_type\":\"dialog_ctx\"}"},"enable_ddc")"),
            std::string::npos)
      << with;
}

TEST(BigmodelFrames, ServerFrames) {
  std::string body = R"({"result":{"text":"","utterances":[{"text":"你好","definite":true},{"text":"世界","definite":true}]}})";
  struct Case {
    const char* name;
    std::string frame;
    std::string err;  // empty: a response
    std::string text;
    bool final, definite;
  } cases[] = {
      {"plain", header(9, 0, false) + u32be(body.size()) + body, "", "你好世界", false, true},
      {"sequence and last", header(9, 0b0011, false) + u32be(7) + u32be(body.size()) + body, "", "你好世界", true, true},
      {"both skips", header(9, 0b0101, false) + u32be(1) + u32be(2) + u32be(body.size()) + body, "", "你好世界", false, true},
      {"gzip", [&] {
         std::string z = base::gzip(R"({"result":{"text":"好","utterances":[{"text":"好","definite":false}]}})");
         return header(9, 0, true) + u32be(z.size()) + z;
       }(), "", "好", false, false},
      {"size one larger", header(9, 0, false) + u32be(body.size() + 1) + body, "frame", "", false, false},
      {"short header", std::string("\x11\x90", 2), "frame", "", false, false},
      {"header size zero", std::string("\x10\x90\x10\x00", 4) + u32be(0), "frame", "", false, false},
      {"other type", header(11, 0, false) + u32be(0), "ASR", "", false, false},
      {"bad json", header(9, 0, false) + u32be(3) + "{x}", "*", "", false, false},
  };
  for (const auto& c : cases) {
    auto m = parseDoubaoBigmodelResponse(c.frame);
    if (c.err.empty()) {
      ASSERT_TRUE(m.resp) << c.name << ": " << (m.err ? m.err->text() : "");
      EXPECT_EQ(m.resp->Text, c.text) << c.name;
      EXPECT_EQ(m.resp->Final, c.final) << c.name;
      EXPECT_EQ(m.resp->Definite, c.definite) << c.name;
    } else {
      ASSERT_TRUE(m.err) << c.name;
      if (c.err != "*") {
        EXPECT_EQ(m.err->text(), c.err) << c.name;
      }
    }
  }
}

TEST(BigmodelFrames, ErrorFramesAndParamErrors) {
  auto errorFrame = [](uint32_t code, const std::string& msg, bool gz) {
    std::string m = gz ? base::gzip(msg) : msg;
    return header(15, 0, gz) + u32be(code) + u32be(m.size()) + m;
  };
  struct Case {
    std::string frame;
    uint32_t code;
    std::string detail;
    bool param;
  } cases[] = {
      {errorFrame(45000001, "bad", false), 45000001, "bad", true},
      {errorFrame(55000000, "Invalid Corpus", true), 55000000, "Invalid Corpus", true},
      {errorFrame(55000000, "server busy", false), 55000000, "server busy", false},
      {errorFrame(55000000, "context too long", false), 55000000, "context too long", true},
      // A compressed flag on a message that does not inflate keeps it raw.
      {header(15, 0, true) + u32be(7) + u32be(3) + "raw", 7, "raw", false},
      // The size must end the frame exactly; the code alone is still read.
      {header(15, 0, false) + u32be(9) + u32be(4) + "abc", 9, "", false},
      {header(15, 0, false) + u32be(9), 0, "", false},
  };
  for (const auto& c : cases) {
    auto m = parseDoubaoBigmodelResponse(c.frame);
    ASSERT_TRUE(m.svc && m.err);
    EXPECT_EQ(m.err->text(), "ASR");
    EXPECT_EQ(m.svc->Code, c.code);
    EXPECT_EQ(m.svc->Detail, c.detail);
    EXPECT_EQ(m.svc->isParamError(), c.param) << c.detail;
  }
  // A message that inflates past the read limit is not inflated.
  std::string big = base::gzip(std::string(kBigmodelPayloadMaxBytes + 1, 'a'));
  auto m = parseDoubaoBigmodelResponse(header(15, 0, true) + u32be(1) + u32be(big.size()) + big);
  ASSERT_TRUE(m.svc);
  EXPECT_EQ(m.svc->Detail, big);
  EXPECT_EQ(gunzipDoubaoBounded(big, kBigmodelPayloadMaxBytes).error().text(), "frame");
}

TEST(BigmodelAudio, PreRollKeepsTheNewestEvenBytes) {
  doubaoPCMPreRoll p;
  std::string silence(64000, '\0');  // 2 s
  for (size_t i = 0; i < silence.size(); i += 3201) p.push(std::string_view(silence).substr(i, 3201));
  EXPECT_EQ(p.size(), kPreRollDefaultBytes);
  std::string out = p.drainWith("LOUD");
  EXPECT_EQ(out.size(), kPreRollDefaultBytes + 4);
  EXPECT_EQ(out.substr(kPreRollDefaultBytes), "LOUD");
  EXPECT_EQ(p.size(), 0u);
  doubaoPCMPreRoll odd(7);
  odd.push("abcdefghij");
  EXPECT_EQ(odd.drainWith(""), "efghij");
}

TEST(BigmodelAudio, ReplayBoundAndLoudness) {
  doubaoPCMReplay r;
  r.append(std::string(kReplayMaxBytes - 10, 'a'));
  r.append(std::string(11, 'b'));  // does not fit
  r.append(std::string(10, 'c'));  // fits
  EXPECT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.bytes, kReplayMaxBytes);
  r.clear();
  r.sawValid = true;
  r.append("x");
  EXPECT_TRUE(r.chunks.empty());

  EXPECT_FALSE(hasDoubaoBigmodelEnergy(""));
  EXPECT_FALSE(hasDoubaoBigmodelEnergy(pcm({64, -64})));   // rms exactly 64
  EXPECT_TRUE(hasDoubaoBigmodelEnergy(pcm({65, -65})));
  std::string frame(kDoubaoFrameBytes, '\0');
  EXPECT_FALSE(hasDoubaoSpeechEnergy(frame));
  for (size_t i = 0; i < frame.size(); i += 8) frame.replace(i, 2, pcm({350}));  // every fourth sample at 350
  EXPECT_TRUE(hasDoubaoSpeechEnergy(frame));
}

TEST(VoiceHotwords, BuiltInList) {
  const auto& t = staticTerms();
  ASSERT_EQ(t.size(), 86u);
  EXPECT_EQ(t[2], "Omarchy");
  EXPECT_EQ(t[4], "Waybar");
  EXPECT_EQ(t[7], "Hyprland");
  EXPECT_EQ(t[23], "Fast-Path");
  EXPECT_EQ(t[58], "SSH");
  EXPECT_EQ(t.back(), "Mermaid");
  for (size_t i : {3, 6, 22, 57}) EXPECT_TRUE(isSafeDoubaoTerm(t[i])) << t[i];
}

TEST(VoiceHotwords, ContextTermsThroughTheFilters) {
  struct Case {
    std::string term;
    std::vector<std::string> want;
  } cases[] = {
      {"/Users/me/Projects/demo-app", {"demo-app"}},
      {"/Users/me/Projects", {}},
      {"C:\\work\\tool.cpp", {"tool.cpp"}},
      {"Docs › Design / Kanban board", {"Docs", "Design", "Kanban board"}},
      {"build ›  notes", {"notes"}},
      {"cache deadbeefdeadbeef01", {}},
      {"abcdefghij0123456789", {}},
      {"ghost_writer", {"ghost_writer"}},
      {"api_key", {}},
      {"2026-12-31", {}},
      {"host 10.0.0.12 here", {}},
      {"https://example.com/x", {}},
      {"me@example.com", {}},
      {"sk-abcd1234", {}},
      {"ghp_abcdefgh12345678", {}},
      {"Bearer abc.def.ghi", {}},
      {"x", {}},
      {std::string(41, 'g'), {}},
      {std::string(40, 'g'), {std::string(40, 'g')}},
      {".hidden", {}},
      {"a=b", {}},
      {"123e4567-e89b-12d3-a456-426614174000", {}},
      {"  Kanban   Board ", {"Kanban Board"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeDoubaoTerms({c.term}, 24, true), c.want) << c.term;
  EXPECT_EQ(sanitizeDoubaoTerms({"One", "one", "Two", "Three"}, 2, false), (std::vector<std::string>{"One", "Two"}));
  EXPECT_TRUE(sanitizeDoubaoTerms({"One"}, 0, false).empty());
  EXPECT_TRUE(looksOpaqueDoubaoToken("abcdEFGHijklMNOP_qrst"));
  EXPECT_FALSE(looksOpaqueDoubaoToken("abcdEFGHijklMNOP_qr"));  // 19 bytes
  EXPECT_FALSE(looksOpaqueDoubaoToken("abcdefghijklmnopqrstuv"));
}

TEST(VoiceHotwords, DialogLines) {
  std::vector<std::string> in{
      "看一下 https://example.com 这个页面",  // a link drops the whole line
      "好",
      "把 id 123e4567-e89b-12d3-a456-426614174000， 改掉",
      "  修改  看板  布局 ",
      "修改 看板 布局",  // the same once collapsed
      "运行 a=b",
      "第三行",
  };
  EXPECT_EQ(sanitizeDoubaoDialogContext(in, 6, 120), (std::vector<std::string>{"修改 看板 布局", "第三行"}));
  EXPECT_EQ(sanitizeDoubaoDialogContext({"一二三四五"}, 6, 3), (std::vector<std::string>{"一二三"}));
  EXPECT_TRUE(sanitizeDoubaoDialogContext(in, 0, 120).empty());
  // The cut falls back to the last 、 beyond the 16th byte.
  EXPECT_EQ(truncateDoubaoRunes("常用术语：Alpha、Beta、Gamma", 20), "常用术语：Alpha、Beta");
  EXPECT_EQ(truncateDoubaoRunes("ab、cdefgh", 5), "ab、cd");
  EXPECT_EQ(truncateDoubaoRunes("短", 5), "短");
}

TEST(VoiceHotwords, Corpus) {
  EXPECT_FALSE(buildDoubaoBigmodelCorpus({}, {"sk-abcd1234"}, {"x"}));
  auto c = buildDoubaoBigmodelCorpus({"Codex", "Relay"}, {"codex", "/Users/me/Projects/demo-app"}, {"先看 demo-app"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Context,
            R"({"context_type":"dialog_ctx","hotwords":[{"word":"codex"},{"word":"demo-app"},{"word":"Relay"}],)"
            R"("context_data":[{"text":"先看 demo-app"},{"text":"当前工作区：codex、demo-app"},)"
            R"({"text":"常用术语：codex、demo-app、Relay"}]})");
  auto onlyDialog = buildDoubaoBigmodelCorpus({}, {}, {"第一行"});
  ASSERT_TRUE(onlyDialog);
  EXPECT_EQ(onlyDialog->Context, R"({"context_type":"dialog_ctx","context_data":[{"text":"第一行"}]})");
  // 120 hot words stay in the list; the sentence is cut before a 、.
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back("Word" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i));
  auto big = buildDoubaoBigmodelCorpus(many, {}, {});
  auto v = base::json::parse(big->Context);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().at("hotwords").as_array().size(), 120u);
  std::string last(v->as_object().at("context_data").as_array().back().at("text").as_string());
  EXPECT_LE(base::utf8::count(last), 1400u);
  EXPECT_TRUE(last.ends_with("、" + many[119])) << last;
}

TEST(VoiceCorrection, Rules) {
  struct Case {
    std::string in;
    std::vector<std::string> terms;
    std::string want;
  } cases[] = {
      {"我在用 anti gravity 写代码", {}, "我在用 Antigravity 写代码"},
      {"myanti gravity", {}, "myanti gravity"},
      {"不是 anti gravity", {}, "不是 anti gravity"},
      {"我说的是模型，不是克劳德，克劳德不行", {}, "我说的是模型，不是克劳德，克劳德不行"},
      {"我说的是模型，克劳德，克劳德不行", {}, "我说的是模型，Claude，Claude不行"},
      {"克劳德不行", {}, "克劳德不行"},  // no topic
      {"手机 opp 连上了", {}, "手机 OPPO 连上了"},
      {"opp 连不上", {"手机"}, "OPPO 连不上"},
      {"opp 连不上", {}, "opp 连不上"},
      {"手机 opposite 和 OPPO", {}, "手机 opposite 和 OPPO"},
      {"打开凯尔万吧", {}, "打开Kelvane吧"},
      {"用 mcp 和 claude code", {"MCP", "Claude Code"}, "用 MCP 和 Claude Code"},
      {"用 mcp", {"MC", "麦克mcp"}, "用 mcp"},
      {"push to git hub and web socket", {}, "push to GitHub and WebSocket"},
      {"instead of kodex use kodex", {}, "instead of kodex use kodex"},
      {"not chat gpt but dot bot", {}, "not chat gpt but ChatGPT Dot"},
      {"什么也不改 ok", {}, "什么也不改 ok"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(postCorrectVoiceTranscript(c.in, c.terms, {}), c.want) << c.in;
  EXPECT_EQ(postCorrectVoiceTranscript("ask the worktree-helper", {}, {"use WorkTree-Helper now"}),
            "ask the WorkTree-Helper");
}

TEST(VoiceCorrection, GuardsAndTerms) {
  EXPECT_EQ(extractVoiceContrastProtected("不是“克劳德”，而是 not Kodex.v2 ok"),
            (std::set<std::string>{"克劳德", "kodex.v2"}));
  EXPECT_TRUE(extractVoiceContrastProtected("不要说成 abc").empty());
  RE2 re("(?i)abc");
  EXPECT_EQ(replaceVoiceASCIIBounded("abc xabc abc_ abc", re, "X", {}), "X xabc abc_ X");
  EXPECT_EQ(replaceVoiceLiteral("甲乙甲", "甲", "丙", {}), "丙乙丙");
  EXPECT_EQ(replaceVoiceLiteral("甲乙甲", "", "丙", {}), "甲乙甲");
  struct Case {
    const char* term;
    bool distinctive;
  } cases[] = {{"MCP", true},   {"GPT4", true},      {"iPhone", true}, {"WebSocket", true}, {"JSONrpc", true},
               {"Claude Code", true}, {"Fast-Path", true}, {"codex", false}, {"Codex", false}, {"ab", false},
               {"_abc", false}, {"123", false}, {"麦克风", false}, {"Kel.Vane", false}, {"A.B", false}};
  for (const auto& c : cases) EXPECT_EQ(isDistinctiveCanonicalTerm(c.term), c.distinctive) << c.term;
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("T" + std::string(static_cast<size_t>(i % 30 + 2), 'X') + std::to_string(i));
  auto got = collectVoiceCanonicalTerms(forty, {});
  ASSERT_EQ(got.size(), 32u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].size(), got[i].size());
  EXPECT_EQ(collectVoiceCanonicalTerms({"MCP", "mcp"}, {"see the HTTPServer and MCP"}),
            (std::vector<std::string>{"HTTPServer", "MCP"}));
}

TEST(DialogueTranscript, HypothesesMergedPerItem) {
  const std::string D = "conversation.item.input_audio_transcription.delta";
  const std::string C = "conversation.item.input_audio_transcription.completed";
  struct Step {
    std::string type, item, delta, text;
    std::string want;
    bool applied;
  } steps[] = {
      {D, "a", "你好。", "", "你好。", true},
      {D, "a", "你好", "", "你好。", true},          // fewer marks and no longer: kept
      {D, "a", "  ", "", "你好。", true},            // blank: kept
      {D, "b", "hello", "", "你好。hello", true},     // a second item, after the first
      {D, "b", "Hello world", "", "你好。Hello world", true},
      {C, "a", "", "你好！", "你好！Hello world", true},
      {D, "a", "别的", "", "你好！Hello world", false},  // completed items take nothing more
      {D, "", "x", "", "你好！Hello world", false},
      {"response.audio.delta", "b", "x", "", "你好！Hello world", false},
      {C, "b", "", "", "你好！Hello world", true},  // an empty completed text keeps the hypothesis
  };
  seedTranscript tr;
  for (const auto& s : steps) {
    auto [text, applied] = tr.apply(s.type, s.item, s.delta, s.text);
    EXPECT_EQ(text, s.want) << s.type << " " << s.item << " " << s.delta;
    EXPECT_EQ(applied, s.applied) << s.delta;
  }
  EXPECT_TRUE(tr.complete());
  seedTranscript none;
  EXPECT_FALSE(none.complete());
  none.apply(D, "x", "半", "");
  EXPECT_FALSE(none.complete());
}

TEST(DialogueTranscript, KeepRules) {
  struct Case {
    std::string current, candidate;
    bool keep;
  } cases[] = {
      {"", "a", false},         {"abc", "", true},        {"abc", " \t", true},     {"abc", "ABC", false},
      {"你好。", "你好", true},  {"你好。", "你好吗", false}, {"A.", "b", true},         {"A.", "abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldKeepBestHypothesis(c.current, c.candidate), c.keep) << c.current << "|" << c.candidate;
  EXPECT_EQ(seedHypothesisFormatScore("AB，c."), 6);
  EXPECT_EQ(seedHypothesisNormLen("a b，c。"), 3u);
}

TEST(DialogueMessages, AudioDeltasAndFrames) {
  struct Case {
    std::string msg;
    bool audio;
  } cases[] = {
      {R"({"type":"response.audio.delta","delta":"AAAA"})", true},
      {R"({"type":"response.output_audio.delta","delta":"AAAA"})", true},
      {R"({"type": "response.audio.delta"})", true},
      {R"({"type": "response.audio.delta","error":{}})", false},
      {R"({"type":"conversation.item.input_audio_transcription.delta","delta":"response.audio.delta"})", false},
      {R"({"type":"session.created"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDoubaoAudioDelta(c.msg), c.audio) << c.msg;
  EXPECT_EQ(doubaoAudioMessage(std::string("\x01\x02\x03\x04", 4)), R"({"type":"input_audio_buffer.append","audio":"AQIDBA=="})");
  auto v = base::json::parse(doubaoSessionCreate());
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::encode(*v), doubaoSessionCreate());
  EXPECT_EQ(doubaoSessionCreate(),
            R"({"type":"session.create","session":{"model":"1.2.6.1","audio":{"input":{"format":{"type":"pcm","rate":16000}},)"
            R"("output":{"format":{"type":"pcm_s16le","rate":24000},"voice":"zh_female_vv_jupiter_bigtts"}}},)"
            R"("extension":{"asr":{"extra":{"enable_asr_twopass":true}}}})");
}

}  // namespace
}  // namespace media
