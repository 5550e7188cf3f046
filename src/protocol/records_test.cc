/*
 * Pins the JSON text of the payload records and the way command payloads are read back, error
 * wording included. The encoding test builds records in memory and compares the output of Encode
 * with exact literals. The decoding tests feed raw JSON to the Decode functions and check either
 * the fields or the exact message. Two of them join both directions: a decoded record is encoded
 * again, or an encoded one decoded, and must come back unchanged. The tests share no state, and
 * most are tables of rows run by one loop, so a new case is usually a new row.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

// Records are filled by position, so a row depends on the field order in the struct as well as on
// the key order in the encoder. Fields left off the end take their defaults, which is how omission
// is exercised: the image preview stops at height, so playback_path stays empty and duration_ms 0,
// and neither key appears, while a width of 0 in the video row is still written. The progress row
// passes 24 as pending, the sum of 2, 4, 5, 6 and 7. The large negative count is -(2^53 + 1),
// which a double cannot hold, so it would come out changed if integers passed through one.
TEST(RecordEncodingTest, KeysInOrderWithOmissionRules) {
  const struct {
    std::string name;
    // Filled by calling Encode in the table's initialiser, so every record is already encoded when
    // the loop starts.
    std::string got;
    // Compared as text, not as parsed JSON, so key order, escaping and the absence of spaces all
    // count.
    std::string want;
  } cases[] = {
      {"ready", Encode(ReadyData{"dev", 1}), R"({"engineVersion":"dev","protocolVersion":1})"},
      {"error", Encode(ErrorData{"bad_request", "m"}), R"({"code":"bad_request","message":"m"})"},
      {"root", Encode(RootData{"/r"}), R"({"root":"/r"})"},
      {"scan complete, zero count written", Encode(ScanCompleteData{"/r", 0}),
       R"({"root":"/r","count":0})"},
      {"folder skipped", Encode(FolderSkippedData{"/r", "/r/lost+found", "permission_denied"}),
       R"({"root":"/r","path":"/r/lost+found","reason":"permission_denied"})"},
      {"file, size zero written", Encode(FileData{"/r", "/r/a.jpg", "a.jpg", ".jpg", 0}),
       R"({"root":"/r","path":"/r/a.jpg","relPath":"a.jpg","ext":".jpg","size":0})"},
      {"moved", Encode(MovedData{"/r", "a.jpg", "b/a.jpg", "/r/b/a.jpg", "p1"}),
       R"({"root":"/r","from":"a.jpg","to":"b/a.jpg","path":"/r/b/a.jpg","photoId":"p1"})"},
      {"moved from another root",
       Encode(MovedData{"/n", "a.jpg", "a.jpg", "/n/a.jpg", "p1", "/o"}),
       R"({"root":"/n","from":"a.jpg","to":"a.jpg","path":"/n/a.jpg","photoId":"p1",)"
       R"("fromRoot":"/o"})"},
      {"preview of an image", Encode(PreviewData{"/r", "/r/a", "a", ".jpg", "/d/p.jpg", 10, 20}),
       R"({"root":"/r","path":"/r/a","relPath":"a","ext":".jpg","previewPath":"/d/p.jpg",)"
       R"("width":10,"height":20})"},
      {"preview of a video",
       Encode(PreviewData{"/r", "/r/v", "v", ".mov", "/d/p.jpg", 0, 0, "/d/v.mp4", 1500}),
       R"({"root":"/r","path":"/r/v","relPath":"v","ext":".mov","previewPath":"/d/p.jpg",)"
       R"("width":0,"height":0,"playbackPath":"/d/v.mp4","durationMs":1500})"},
      {"unsupported format has no reason", Encode(PreviewProblemData{"/r", "/r/a", "a", ".x"}),
       R"({"root":"/r","path":"/r/a","relPath":"a","ext":".x"})"},
      {"preview failed", Encode(PreviewProblemData{"/r", "/r/a", "a", ".x", "decode: bad"}),
       R"({"root":"/r","path":"/r/a","relPath":"a","ext":".x","reason":"decode: bad"})"},
      {"video progress, zero percent written",
       Encode(VideoProgressData{"/r", "/r/v", "v", "probe", 0}),
       R"({"root":"/r","path":"/r/v","relPath":"v","stage":"probe","percent":0})"},
      {"upload", Encode(UploadData{"/r", "/r/a", "a", "p"}),
       R"({"root":"/r","path":"/r/a","relPath":"a","photoId":"p"})"},
      {"upload failed without code", Encode(UploadFailedData{"/r", "/r/a", "a", "", "why"}),
       R"({"root":"/r","path":"/r/a","relPath":"a","reason":"why"})"},
      {"upload failed with code", Encode(UploadFailedData{"/r", "/r/a", "a", "network", ""}),
       R"({"root":"/r","path":"/r/a","relPath":"a","code":"network","reason":""})"},
      {"progress", Encode(UploadProgressData{"/r", 3, 1, 0, 0, 2, 4, 5, 6, 7, 24}),
       R"({"root":"/r","found":3,"uploaded":1,"duplicates":0,"failed":0,"pendingPlayback":2,)"
       R"("pendingPreviews":4,"pendingUploads":5,"pendingReuploads":6,"pendingOriginals":7,)"
       R"("pending":24})"},
      {"original", Encode(OriginalData{"/r", "/r/a", "a", "p"}),
       R"({"root":"/r","path":"/r/a","relPath":"a","photoId":"p"})"},
      {"original failed", Encode(OriginalFailedData{"/r", "/r/a", "a", "local", "open: x"}),
       R"({"root":"/r","path":"/r/a","relPath":"a","code":"local","reason":"open: x"})"},
      {"quota", Encode(QuotaExceededData{"/r", "full"}), R"({"root":"/r","message":"full"})"},
      {"auth", Encode(AuthExpiredData{"/r", "expired"}), R"({"root":"/r","message":"expired"})"},
      {"service unreachable", Encode(ServiceUnreachableData{"POST: refused"}),
       R"({"reason":"POST: refused"})"},
      {"watching carries only the path", Encode(WatchData{"/r"}), R"({"path":"/r"})"},
      {"watch, all keys",
       Encode(WatchData{"/r", "a", "f", "originals", 2048, 85, "wm", "tiled", 40, 720, 70}),
       R"({"path":"/r","albumId":"a","folderId":"f","mode":"originals","previewMaxEdge":2048,)"
       R"("previewQuality":85,"watermarkText":"wm","watermarkPosition":"tiled",)"
       R"("watermarkOpacity":40,"videoMaxHeight":720,"videoQuality":70})"},
      {"delivering with nothing to deliver", Encode(DeliverData{"/r"}), R"({"root":"/r"})"},
      {"delivering with count", Encode(DeliverData{"/r", {}, "", "", 3}),
       R"({"root":"/r","count":3})"},
      {"deliver, all keys", Encode(DeliverData{"/r", {"p1", "p2"}, "a", "f", 2}),
       R"({"root":"/r","photoIds":["p1","p2"],"targetAlbumId":"a","targetFolderId":"f","count":2})"},
      {"configure", Encode(ConfigureData{"/d"}), R"({"dataDir":"/d"})"},
      {"configure at full speed", Encode(ConfigureData{"/d", "", "", "", "", 0, true}),
       R"({"dataDir":"/d","fullSpeed":true})"},
      {"negative and large integers", Encode(ScanCompleteData{"/r", -9007199254740993}),
       R"({"root":"/r","count":-9007199254740993})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which record differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Key lookup ignores case, null acts like an absent key, and unknown keys are skipped whatever
// they hold. Integers are strict: 2048.0 is refused although its value is whole, and
// 9223372036854775808 is refused because it is one above the int64_t maximum. A short string is
// quoted in the message, while the one of 50 bytes is described by its size.
TEST(PayloadDecodingTest, WatchData) {
  const struct {
    std::string name;
    std::string raw;
    std::string error;  // empty: decodes
    // This and path are compared only in rows that decode; rows with an error carry 0 and "" as
    // fillers.
    int64_t max_edge;
    std::string path;
  } cases[] = {
      {"full", R"({"path":"/r","previewMaxEdge":1024})", "", 1024, "/r"},
      {"missing key keeps zero", R"({"path":"/r"})", "", 0, "/r"},
      {"keys without case", R"({"PATH":"/r","previewmaxedge":7})", "", 7, "/r"},
      {"null leaves fields empty", R"({"path":null,"previewMaxEdge":null})", "", 0, ""},
      {"empty object", "{}", "", 0, ""},
      {"null payload", "null", "", 0, ""},
      {"unknown keys ignored", R"({"path":"/r","other":[1,{"a":2}]})", "", 0, "/r"},
      // Errors name the key as the host wrote it, the kind wanted and the value given.
      {"text for a number", R"({"path":"/r","previewMaxEdge":"2048"})",
       R"(previewMaxEdge: expected an integer, got "2048")", 0, ""},
      {"fraction for an integer", R"({"watermarkOpacity":0.4})",
       "watermarkOpacity: expected an integer, got 0.4", 0, ""},
      {"float notation for an integer", R"({"previewMaxEdge":2048.0})",
       "previewMaxEdge: expected an integer, got 2048.0", 0, ""},
      {"integer beyond 64 bits", R"({"previewMaxEdge":9223372036854775808})",
       "previewMaxEdge: expected an integer, got 9223372036854775808 (too large)", 0, ""},
      {"key in the host's spelling", R"({"PreviewQuality":true})",
       "PreviewQuality: expected an integer, got true", 0, ""},
      {"bool for text", R"({"path":true})", "path: expected a string, got true", 0, ""},
      {"number for text", R"({"path":1})", "path: expected a string, got 1", 0, ""},
      {"object for text", R"({"albumId":{"id":"a"}})", "albumId: expected a string, got an object",
       0, ""},
      {"long text shown by size", R"({"videoQuality":")" + std::string(50, 'q') + R"("})",
       "videoQuality: expected an integer, got a string of 50 bytes", 0, ""},
      {"array payload", "[]", "data: expected an object, got a list", 0, ""},
      {"text payload", R"("x")", R"(data: expected an object, got "x")", 0, ""},
      {"absent payload", "", "data: missing, expected an object", 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = DecodeWatchData(c.raw);
    // Must be fatal: the code below reads the error or the record depending on the outcome, and a
    // row with the wrong outcome has nothing valid to compare.
    ASSERT_EQ(got.has_value(), c.error.empty()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // Messages reach the host, so they must not show C++ type names or parser terms. This still
      // fails if a row's expected text is itself edited to contain such a word. The search is for
      // substrings and respects case, so "fields" would be caught too.
      for (const char* internal : {"WatchData", "unmarshal", "int64", "field"}) {
        EXPECT_EQ(got.error().message().find(internal), std::string::npos) << c.name;
      }
      // A failed result holds no record, so the field checks below are skipped.
      continue;
    }
    EXPECT_EQ(got->path, c.path) << c.name;
    EXPECT_EQ(got->preview_max_edge, c.max_edge) << c.name;
  }
}

// The numbers all differ, so two keys wired to each other's fields would show. A videoQuality of
// -5 passes through, which means decoding checks the type and not the range.
TEST(PayloadDecodingTest, AllWatchKeys) {
  const auto got = DecodeWatchData(
      R"({"path":"/r","albumId":"a","folderId":"f","mode":"originals","previewMaxEdge":1,)"
      R"("previewQuality":2,"watermarkText":"w","watermarkPosition":"corner",)"
      R"("watermarkOpacity":3,"videoMaxHeight":4,"videoQuality":-5,"rescanIntervalSeconds":0,)"
      R"("events":"summary"})");
  ASSERT_TRUE(got);
  // The text can match the input only because the input is compact and lists its keys in
  // declaration order. rescanIntervalSeconds is written although it is 0, unlike the other
  // integers here, since its "not given" value is -1.
  EXPECT_EQ(Encode(*got),
            R"({"path":"/r","albumId":"a","folderId":"f","mode":"originals","previewMaxEdge":1,)"
            R"("previewQuality":2,"watermarkText":"w","watermarkPosition":"corner",)"
            R"("watermarkOpacity":3,"videoMaxHeight":4,"videoQuality":-5,"rescanIntervalSeconds":0,)"
            R"("events":"summary"})");
  // Without the key the field keeps -1, so a caller can tell "not given" from an explicit 0, which
  // asks for no rescans.
  const auto unset = DecodeWatchData(R"({"path":"/r"})");
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->rescan_interval_seconds, -1) << "not given, so the default applies";
}

TEST(PayloadDecodingTest, ConfigureAndDeliver) {
  const auto cfg = DecodeConfigureData(
      R"({"dataDir":"/d","apiBaseUrl":"http://127.0.0.1:1//","accessToken":"t",)"
      R"("ffmpegPath":"/f","ffprobePath":"/p","maxUploadBytesPerSecond":1250000,"fullSpeed":true})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->max_upload_bytes_per_second, 1250000);
  EXPECT_TRUE(cfg->full_speed);
  // An absent fullSpeed and a null one, on the next line, both leave the flag false.
  EXPECT_FALSE(DecodeConfigureData(R"({"dataDir":"/d"})")->full_speed) << "background by default";
  EXPECT_FALSE(DecodeConfigureData(R"({"dataDir":"/d","fullSpeed":null})")->full_speed);
  EXPECT_EQ(cfg->data_dir, "/d");
  // The doubled slash at the end is kept: decoding stores the text as given and does not normalise
  // the URL.
  EXPECT_EQ(cfg->api_base_url, "http://127.0.0.1:1//");
  EXPECT_EQ(cfg->access_token, "t");
  EXPECT_EQ(cfg->ffmpeg_path, "/f");
  EXPECT_EQ(cfg->ffprobe_path, "/p");
  // An empty text means the command had no data member, which is an error, unlike "{}".
  EXPECT_FALSE(DecodeConfigureData(""));
  const auto list_dir = DecodeConfigureData(R"({"dataDir":["/d"]})");
  ASSERT_FALSE(list_dir);
  EXPECT_EQ(list_dir.error().message(), "dataDir: expected a string, got a list");
  const auto text_limit = DecodeConfigureData(R"({"dataDir":"/d","maxUploadBytesPerSecond":"1M"})");
  ASSERT_FALSE(text_limit);
  EXPECT_EQ(text_limit.error().message(),
            R"(maxUploadBytesPerSecond: expected an integer, got "1M")");
  // Numbers are not converted to booleans, so 1 is refused instead of being read as true.
  const auto number_flag = DecodeConfigureData(R"({"dataDir":"/d","fullSpeed":1})");
  ASSERT_FALSE(number_flag);
  EXPECT_EQ(number_flag.error().message(), "fullSpeed: expected true or false, got 1");

  const auto del = DecodeDeliverData(
      R"({"root":"/r","photoIds":["a",null,"b"],"targetAlbumId":"x","targetFolderId":"y","count":9})");
  ASSERT_TRUE(del);
  // A null inside the list becomes an empty string and is not dropped, so the list keeps three
  // entries and "b" stays at index 2.
  EXPECT_EQ(del->photo_ids, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(del->target_album_id, "x");
  EXPECT_EQ(del->target_folder_id, "y");
  EXPECT_EQ(del->count, 0) << "count is ignored on input";
  // An error inside a list names the position counted from zero: in ["a",1] the number is at
  // photoIds[1].
  const struct {
    std::string raw;
    std::string error;
  } bad_deliveries[] = {
      {R"({"photoIds":"a"})", R"(photoIds: expected a list of strings, got "a")"},
      {R"({"photoIds":["a",1]})", "photoIds[1]: expected a string, got 1"},
      // A wrong type still rejects the payload, though the value is ignored.
      {R"({"count":"3"})", R"(count: expected an integer, got "3")"},
  };
  for (const auto& c : bad_deliveries) {
    const auto got = DecodeDeliverData(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Settings change only the keys named: absent and null keep a value, and a
// key that is no run-time setting is refused rather than silently kept.
TEST(PayloadDecodingTest, SettingsNameOnlyWhatChanges) {
  const struct {
    std::string raw;
    // nullopt stands for "keep the current value" and 0 for a value that was really sent, so
    // {"cacheMaxBytes":0} must give an optional holding 0, not an empty one.
    std::optional<int64_t> limit;
    std::optional<bool> full_speed;
    // The default lets rows that do not concern the cache leave this column out, and they then
    // also check that it stays unset.
    std::optional<int64_t> cache = std::nullopt;
  } good[] = {
      {R"({"maxUploadBytesPerSecond":5000})", 5000, std::nullopt},
      {R"({"MAXUPLOADBYTESPERSECOND":0,"fullSpeed":true})", 0, true},
      {R"({"fullSpeed":false,"maxUploadBytesPerSecond":null})", std::nullopt, false},
      {R"({"cacheMaxBytes":1048576})", std::nullopt, std::nullopt, 1048576},
      {R"({"CacheMaxBytes":0,"fullSpeed":true})", std::nullopt, true, 0},
      {R"({"cacheMaxBytes":null})", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : good) {
    const auto got = DecodeSettingsData(c.raw);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(got->max_upload_bytes_per_second, c.limit) << c.raw;
    EXPECT_EQ(got->full_speed, c.full_speed) << c.raw;
    EXPECT_EQ(got->cache_max_bytes, c.cache) << c.raw;
  }
  // One unknown key refuses the whole payload, even beside a valid one: the row with accessToken
  // also sends maxUploadBytesPerSecond, and no record comes back.
  const struct {
    std::string raw;
    std::string error;
  } bad[] = {
      {R"({"maxUploadBytesPerSecond":"1M"})",
       R"(maxUploadBytesPerSecond: expected an integer, got "1M")"},
      {R"({"fullSpeed":1})", "fullSpeed: expected true or false, got 1"},
      {R"({"cacheMaxBytes":true})", "cacheMaxBytes: expected an integer, got true"},
      {R"({"maxUploadBytesPerSecond":1,"accessToken":"t"})",
       "accessToken: not a setting that can change alone (maxUploadBytesPerSecond, fullSpeed, "
       "cacheMaxBytes); send configure for the others"},
      {"[]", "data: expected an object, got a list"},
      {"", "data: missing, expected an object"},
  };
  for (const auto& c : bad) {
    const auto got = DecodeSettingsData(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().message(), c.error) << c.raw;
  }
  // An optional that is set is written even when it holds false or 0, whereas ConfigureData leaves
  // those out. The third field is unset here, so its key is missing; the next check sets it to 0
  // and the key appears.
  EXPECT_EQ(Encode(SettingsData{7, false}), R"({"maxUploadBytesPerSecond":7,"fullSpeed":false})");
  EXPECT_EQ(Encode(SettingsData{7, false, 0}),
            R"({"maxUploadBytesPerSecond":7,"fullSpeed":false,"cacheMaxBytes":0})");
}

TEST(PayloadDecodingTest, TextsRoundTripUnchanged) {
  // Mixes two-byte and four-byte UTF-8, quotes, angle brackets and a backslash followed by the
  // letter n, which must not turn into a newline. A hex escape takes in every hex digit that
  // follows it, so the space after \xA9 also ends that escape.
  const std::string path = "/r/caf\xC3\xA9 \"quoted\"; <x>\\n \xF0\x9F\x93\xB7";
  // The decoder receives a view of the temporary string made by Encode, which lives until this
  // statement ends; the record keeps its path in a string of its own, so reading it afterwards is
  // valid.
  const auto got = DecodeWatchData(Encode(WatchData{path}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, path);
}

}  // namespace
}  // namespace protocol
