// The C API of libselfpatch (include/selfpatch/selfpatch.h) over the
// creator, the inspector and the applier's run. Paths arrive as UTF-8 bytes
// and become the wide names the run opens (on POSIX byte for byte, whatever
// the locale); messages leave as UTF-8. No exception crosses the API.
#include "selfpatch/selfpatch.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>

#include "app/outcome_report.h"
#include "creator/create_patch.h"
#include "inspect/inspect.h"
#include "payload/outcome.h"
#include "platform/posix_text.h"
#include "run/patch_run.h"
#include "run/target_check.h"

namespace {

using selfpatch::Outcome;

// The codes of a patch run are the outcome's codes.
static_assert(SELFPATCH_DONE == int{Outcome::kDone});
static_assert(SELFPATCH_ALREADY_PATCHED == int{Outcome::kAlreadyPatched});
static_assert(SELFPATCH_WRONG_ARGUMENT_COUNT == int{Outcome::kWrongArgumentCount});
static_assert(SELFPATCH_TARGET_OPEN_FAILED == int{Outcome::kTargetOpenFailed});
static_assert(SELFPATCH_PATCH_OPEN_FAILED == int{Outcome::kPatchOpenFailed});
static_assert(SELFPATCH_TARGET_NOT_REGULAR == int{Outcome::kTargetNotRegular});
static_assert(SELFPATCH_TARGET_BUSY == int{Outcome::kTargetBusy});
static_assert(SELFPATCH_NOT_SUPPORTED == int{Outcome::kNotSupported});
static_assert(SELFPATCH_VERSION_NOT_SUPPORTED == int{Outcome::kVersionNotSupported});
static_assert(SELFPATCH_UNKNOWN_COMMAND == int{Outcome::kUnknownCommand});
static_assert(SELFPATCH_TRUNCATED == int{Outcome::kTruncated});
static_assert(SELFPATCH_TARGET_IO == int{Outcome::kTargetIo});
static_assert(SELFPATCH_OUT_OF_MEMORY == int{Outcome::kOutOfMemory});
static_assert(SELFPATCH_PATCH_DAMAGED == int{Outcome::kPatchDamaged});
static_assert(SELFPATCH_NOT_THE_FILE == int{Outcome::kNotTheFile});
static_assert(SELFPATCH_NOT_PATCHED_CORRECTLY == int{Outcome::kNotPatchedCorrectly});
static_assert(SELFPATCH_INTERRUPTED == int{Outcome::kInterrupted});
static_assert(SELFPATCH_FOREIGN_JOURNAL == int{Outcome::kForeignJournal});
static_assert(SELFPATCH_JOURNAL_IO == int{Outcome::kJournalIo});
static_assert(SELFPATCH_PATCH_CHANGED == int{Outcome::kPatchChanged});
static_assert(SELFPATCH_NO_JOURNAL == int{Outcome::kNoJournal});
// Leaves at least one number unused between the run's last code and the library's first. isRunCode
// relies on the two ranges not meeting: a library code inside the run's range would be cast to an
// Outcome.
static_assert(SELFPATCH_NO_JOURNAL + 1 < SELFPATCH_INVALID_ARGUMENT,
              "the library's own codes follow the run's");

// selfpatch_version_number is computed from the header's three numbers, while
// selfpatch_version_string returns the project's text, so a mismatch here would let the two
// functions disagree.
static_assert(SELFPATCH_VERSION_MAJOR == SELFPATCH_PROJECT_VERSION_MAJOR &&
                  SELFPATCH_VERSION_MINOR == SELFPATCH_PROJECT_VERSION_MINOR &&
                  SELFPATCH_VERSION_PATCH == SELFPATCH_PROJECT_VERSION_PATCH,
              "the header's version is the project's");

// Must hold before an int from the caller is cast to Outcome::Code. kNoJournal is the upper bound,
// so an outcome code added after it has to move this bound too.
bool isRunCode(int code) { return code >= 0 && code <= Outcome::kNoJournal; }

// A null path becomes "?", which lets selfpatch_message word a message for a caller that has no
// paths to give.
std::wstring widePath(const char* path) { return selfpatch::platform::decodeLocale(path ? path : "?"); }

// The files as given.
selfpatch::run::PatchFiles filesOf(const char* patch, const char* target) {
  // patchFile keeps its default here; runFilesOf sets it once it has a full path to put in patch.
  selfpatch::run::PatchFiles files;
  files.target = widePath(target);
  files.patch = widePath(patch);
  return files;
}

// The files of a run as the patch executable names them (and `selfpatch
// apply`): the target as given, the patch by its full path with symlinks
// resolved, as a patch knows its own path; the patch is opened by the path
// given.
selfpatch::run::PatchFiles runFilesOf(const char* patch, const char* target) {
  selfpatch::run::PatchFiles files = filesOf(patch, target);
  namespace fs = std::filesystem;
  // Both filesystem calls report through this one object instead of throwing. absolute() clears it
  // when it succeeds, so the test after the fallback speaks for whichever call ran last. If both
  // fail, the names stay as given.
  std::error_code error;
  fs::path full = fs::canonical(patch, error);
  // lexically_normal works on the text alone, so in this fallback "." and ".." are folded but
  // symlinks are not resolved.
  if (error) full = fs::absolute(patch, error).lexically_normal();  // e.g. a path past PATH_MAX
  if (!error) {
    // The path as given has to be saved before the next line overwrites it with the full one.
    files.patchFile = files.patch;
    files.patch = widePath(full.c_str());
  }
  return files;
}

// The run's message without the blank line that ends it on the console.
std::string messageOf(const Outcome& outcome, const selfpatch::run::PatchFiles& files) {
  std::string text = selfpatch::platform::encodeUtf8(selfpatch::outcomeMessage(outcome, files));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Copies text into buffer (size bytes), NUL-terminated, cut before a UTF-8
// sequence that does not fit whole.
void copyText(const std::string& text, char* buffer, size_t size) {
  // A size of 0 must not get past here: size - 1 would wrap round to a huge count.
  if (buffer == nullptr || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Fills the status if the caller gave one and hands the code back, so that each exit of an API
// function can be a single return. A message longer than the status's array is cut by copyText.
selfpatch_code finish(selfpatch_status* status, int code, const std::string& message) {
  if (status) {
    status->code = code;
    copyText(message, status->message, sizeof status->message);
  }
  return static_cast<selfpatch_code>(code);
}

selfpatch_code finishRun(selfpatch_status* status, const Outcome& outcome,
                         const selfpatch::run::PatchFiles& files) {
  // The text is built only when there is a status to hold it. Building it can throw, so the
  // callers keep this call inside their try blocks.
  return finish(status, outcome.code(), status ? messageOf(outcome, files) : std::string());
}

// The applier installed with this library: beside it (the build tree) or in
// the installation's program folder.
std::string defaultStub() {
  Dl_info info{};
  // The address of a function of this library makes dladdr give the path of the file that the
  // function was loaded from.
  if (dladdr(reinterpret_cast<void*>(&selfpatch_version_number), &info) == 0 || info.dli_fname == nullptr)
    return "";
  std::string library = info.dli_fname;
  size_t slash = library.rfind('/');
  // A bare file name means the current directory. For a library directly in the root, as
  // "/lib.so", dir is empty and the first candidate is "/selfpatch-apply".
  std::string dir = slash == std::string::npos ? "." : library.substr(0, slash);
  // The order matters: an applier beside the library wins over the one in the program folder.
  for (const std::string& candidate :
       {dir + "/selfpatch-apply", dir + "/" SELFPATCH_LIB_TO_BIN "/selfpatch-apply"}) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular file is accepted, while a directory of that
    // name is passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

// The description's text, to the caller's function as it is written.
class CallbackBuffer final : public std::streambuf {
 public:
  // No put area is set up, so single characters arrive through overflow and longer runs through
  // xsputn. Nothing is held back, and no flush is needed at the end.
  CallbackBuffer(selfpatch_write_fn write, void* user) : write_(write), user_(user) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Without a function the text is dropped but still counted as written; a smaller count would
    // put the stream into its failed state.
    if (write_ && n > 0) write_(user_, s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    // Anything but eof means success to the stream, also when c itself was eof and there was
    // nothing to write.
    return traits_type::not_eof(c);
  }

 private:
  selfpatch_write_fn write_;
  void* user_;
};

// What the run tells the caller, and asks it, while it goes on.
class CallerNotices final : public selfpatch::run::Notices {
 public:
  // Keeps references only: the options and the files must outlive this object, as they do in
  // selfpatch_apply.
  CallerNotices(const selfpatch_apply_options& options, const selfpatch::run::PatchFiles& files)
      : options_(options), files_(files) {}

  void notice(Outcome notice) override {
    // The message is a temporary, valid only until the caller's function returns; a caller that
    // wants to keep it must copy it.
    if (options_.notice) options_.notice(options_.user, notice.code(), messageOf(notice, files_).c_str());
  }
  void progress(uint64_t done, uint64_t total) override {
    if (options_.progress) options_.progress(options_.user, done, total);
  }
  // The flag is read anew at each request, so the caller can set it while the run goes on. A null
  // pointer means the run is not cancelled this way.
  bool stopRequested() override { return options_.cancel != nullptr && *options_.cancel != 0; }
  bool catchInterrupts() override { return options_.catch_signals != 0; }

 private:
  const selfpatch_apply_options& options_;
  const selfpatch::run::PatchFiles& files_;
};

}  // namespace

extern "C" {

unsigned selfpatch_version_number(void) {
  // Two decimal digits each for minor and patch: 1.2.3 gives 10203. Numbers compare in version
  // order as long as both stay below 100.
  return SELFPATCH_VERSION_MAJOR * 10000u + SELFPATCH_VERSION_MINOR * 100u + SELFPATCH_VERSION_PATCH;
}

const char* selfpatch_version_string(void) { return SELFPATCH_PROJECT_VERSION; }

int selfpatch_succeeded(int code) {
  return isRunCode(code) && selfpatch::outcomeIsSuccess(static_cast<Outcome::Code>(code)) ? 1 : 0;
}

size_t selfpatch_message(int code, const char* patch, const char* target, char* buffer, size_t size) {
  // Made an empty string first, so that an unknown code or an exception still leaves the caller a
  // terminated buffer.
  if (buffer && size) buffer[0] = '\0';
  if (!isRunCode(code)) return 0;
  try {
    std::string text = messageOf(static_cast<Outcome::Code>(code), filesOf(patch, target));
    copyText(text, buffer, size);
    // The full length without the NUL, even when the copy was cut: a result of size or more tells
    // the caller to come back with a larger buffer. A null buffer just measures.
    return text.size();
  } catch (...) {
    return 0;
  }
}

selfpatch_code selfpatch_create(const char* old_file, const char* new_file, const char* patch_out,
                                const selfpatch_create_options* options, selfpatch_status* status) {
  if (!old_file || !new_file || !patch_out)
    return finish(status, SELFPATCH_INVALID_ARGUMENT, "a path is missing");
  // All zero, which is also what a caller's zeroed struct means: no force, compressed streams, the
  // request's own default format, the installed applier, no progress.
  selfpatch_create_options defaults{};
  const selfpatch_create_options& o = options ? *options : defaults;
  try {
    selfpatch::creator::CreateRequest request;
    request.oldPath = old_file;
    request.newPath = new_file;
    request.patchPath = patch_out;
    request.force = o.force != 0;
    request.compressStreams = o.stored == 0;
    // 0 and 11 both leave the request's format at its default; only 10 changes it.
    if (o.format == 10) {
      request.format = selfpatch::creator::PayloadFormat::k10;
    } else if (o.format != 0 && o.format != 11) {
      return finish(status, SELFPATCH_INVALID_ARGUMENT, "unknown payload format (10 or 11)");
    }
    // The search for the installed applier runs only when the caller names none. An empty name
    // given by the caller ends in the same error as a failed search.
    request.stubPath = o.stub ? o.stub : defaultStub();
    if (request.stubPath.empty()) {
      return finish(status, SELFPATCH_CREATE_FAILED,
                    "cannot find the applier installed with the library; name one as stub");
    }
    if (o.progress) {
      // o is captured by reference, which holds because the request is local and goes before the
      // options do. The creator's first argument has no place in the C callback and is dropped.
      request.progress = [&o](const char*, uint64_t done, uint64_t total) {
        o.progress(o.user, done, total);
      };
    }
    selfpatch::creator::CreateResult result;
    std::string error;
    if (!selfpatch::creator::createPatch(request, result, error))
      return finish(status, SELFPATCH_CREATE_FAILED, error);
    return finish(status, SELFPATCH_DONE, "");
  } catch (const std::bad_alloc&) {
    // Caught ahead of the general handler so that a lack of memory keeps its own code instead of
    // passing for a failure of the creator.
    return finish(status, SELFPATCH_OUT_OF_MEMORY, "ERROR: out of memory");
  } catch (...) {
    return finish(status, SELFPATCH_CREATE_FAILED, "the creator failed");
  }
}

selfpatch_code selfpatch_describe(const char* patch, int flags, selfpatch_write_fn write, void* user,
                                  selfpatch_status* status) {
  if (!patch) return finish(status, SELFPATCH_INVALID_ARGUMENT, "the patch's path is missing");
  try {
    selfpatch::inspect::InspectOptions options;
    options.listCommands = (flags & SELFPATCH_DESCRIBE_COMMANDS) != 0;
    options.json = (flags & SELFPATCH_DESCRIBE_JSON) != 0;
    // Declared before the stream that points to it, so it is destroyed after it.
    CallbackBuffer buffer(write, user);
    std::ostream out(&buffer);
    std::string error;
    // The text goes out as it is written, so the caller may already have received part of a
    // description when this fails.
    if (!selfpatch::inspect::inspectPatch(patch, options, out, error)) {
      return finish(status, SELFPATCH_DESCRIBE_FAILED, error);
    }
    return finish(status, SELFPATCH_DONE, "");
  } catch (const std::bad_alloc&) {
    return finish(status, SELFPATCH_OUT_OF_MEMORY, "ERROR: out of memory");
  } catch (...) {
    return finish(status, SELFPATCH_DESCRIBE_FAILED, "the patch could not be described");
  }
}

selfpatch_code selfpatch_check(const char* patch, const char* target, int* state, selfpatch_status* status) {
  if (!patch || !target || !state)
    return finish(status, SELFPATCH_INVALID_ARGUMENT, "a path or the state is missing");
  try {
    selfpatch::run::PatchFiles files = runFilesOf(patch, target);
    selfpatch::run::TargetCheck check = selfpatch::run::checkTarget(files);
    // A foreign journal leaves the state told: what the target itself is.
    if (!check.outcome.ok() && check.outcome.code() != Outcome::kForeignJournal) {
      // The caller's state is left untouched on this path.
      return finishRun(status, check.outcome, files);
    }
    using selfpatch::run::TargetState;
    switch (check.state) {
      case TargetState::kOld:
        *state = SELFPATCH_STATE_OLD;
        break;
      case TargetState::kNew:
        *state = SELFPATCH_STATE_NEW;
        break;
      case TargetState::kHalfPatched:
        *state = SELFPATCH_STATE_HALF_PATCHED;
        break;
      case TargetState::kOther:
        *state = SELFPATCH_STATE_OTHER;
        break;
      case TargetState::kMaybeOld:
        *state = SELFPATCH_STATE_MAYBE_OLD;
        break;
    }
    // With a foreign journal this still returns that outcome's code, so a caller can get a code
    // other than SELFPATCH_DONE together with a valid state.
    return finishRun(status, check.outcome, files);
  } catch (...) {
    return finish(status, SELFPATCH_OUT_OF_MEMORY, "ERROR: out of memory");
  }
}

selfpatch_code selfpatch_apply(const char* patch, const char* target, const selfpatch_apply_options* options,
                               selfpatch_status* status) {
  if (!patch || !target) return finish(status, SELFPATCH_INVALID_ARGUMENT, "a path is missing");
  selfpatch_apply_options defaults{};
  try {
    selfpatch::run::PatchFiles files = runFilesOf(patch, target);
    // Binds to the caller's own struct or to defaults, without a copy; defaults therefore has to
    // live as long as the notices.
    CallerNotices notices(options ? *options : defaults, files);
    Outcome outcome = selfpatch::run::applyPatch(files, &notices);
    // Uses the same files as the notices did, so the final message names the paths the same way.
    return finishRun(status, outcome, files);
  } catch (...) {
    return finish(status, SELFPATCH_OUT_OF_MEMORY, "ERROR: out of memory");
  }
}

}  // extern "C"
