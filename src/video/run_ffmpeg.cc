/*
 * Runs the program once, passing its standard output through a progress scanner when percentages
 * are wanted. A failed run's message is extended with the tail of standard error.
 */
#include "video/run_ffmpeg.h"

#include <optional>

#include "video/process.h"
#include "video/progress.h"
#include "video/text.h"

namespace video {

util::Status runFfmpeg(const Context& ctx, const std::string& program,
                       const std::vector<std::string>& args, int64_t duration_ms,
                       const std::function<void(int)>& progress) {
  std::vector<std::string> argv{program};
  ProcessOptions options;
  options.collect_err = true;
  std::optional<ProgressScanner> scanner;
  // The scanner divides by the duration and calls the operation unchecked, so both are tested
  // here.
  if (progress && duration_ms > 0) {
    argv.insert(argv.end(), {"-progress", "pipe:1", "-nostats"});
    scanner.emplace(duration_ms, progress);
    // The callback refers to the local scanner, which lives until this function returns.
    options.on_out = [&scanner](std::string_view piece) { scanner->Feed(piece); };
  }
  argv.insert(argv.end(), args.begin(), args.end());

  const ProcessResult result = RunProcess(ctx, argv, options);
  // RunProcess returns only once the pipe has reached its end (or the run
  // was stopped), so this is the whole report.
  if (scanner) scanner->Finish();
  if (result.status) return {};
  const util::Error& failure = result.status.error();
  const std::string_view err = trimSpace(result.err);
  if (err.empty()) return util::Fail(failure);
  return util::Fail(util::Error(failure.message() + ": " + lastLines(err, 3), failure.code()));
}

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string_view> pieces;
  // Empty text still yields one empty piece, as does the end after a final newline: "b\n" gives
  // "b" and "".
  for (size_t from = 0;;) {
    const size_t nl = text.find('\n', from);
    pieces.push_back(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  std::string out;
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer than n
  // pieces. With n = 0 the loop has nothing to join.
  const size_t first = pieces.size() > n ? pieces.size() - n : 0;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out += " | ";
    out += pieces[i];
  }
  return out;
}

}  // namespace video
