/* libselfpatch: make, describe, check and apply self-applying patches from
 * a program of your own.
 *
 * A patch is one executable file: the applier followed by a payload. This
 * library makes one from two files (what `selfpatch create` does), describes
 * one (`selfpatch inspect`), tells what a file is to a patch without
 * changing it, and applies a patch's payload to a file in place, with the
 * checks, the journal and the outcomes of running the patch itself, whatever
 * system the applier in front of it was built for.
 *
 * Plain C (C99 and later, C++ too). Paths are UTF-8 (on POSIX systems: the
 * file name's bytes, as given). Every function returns a selfpatch_code;
 * where a selfpatch_status is passed, it receives the code and the message
 * that goes with it. One call at a time: the functions share work areas,
 * so a program that calls them from several threads serializes the calls.
 * No thread is started, no signal handler installed unless asked for
 * (selfpatch_apply_options.catch_signals).
 */
#ifndef SELFPATCH_SELFPATCH_H
#define SELFPATCH_SELFPATCH_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(SELFPATCH_BUILDING_LIBRARY)
#    define SELFPATCH_API __declspec(dllexport)
#  else
#    define SELFPATCH_API
#  endif
#elif defined(__GNUC__)
#  define SELFPATCH_API __attribute__((visibility("default")))
#else
#  define SELFPATCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SELFPATCH_VERSION_MAJOR 1
#define SELFPATCH_VERSION_MINOR 0
#define SELFPATCH_VERSION_PATCH 0

/* The library's version as major * 10000 + minor * 100 + patch, and as text
 * ("1.0.0"). */
SELFPATCH_API unsigned selfpatch_version_number(void);
SELFPATCH_API const char* selfpatch_version_string(void);

/* How a call ended. Codes 0 to 20 are the outcomes of a patch run, the same
 * as the patch executable's (README, "Running a patch"); the codes from 100
 * on are the library's own. */
typedef enum selfpatch_code {
  SELFPATCH_DONE = 0,                   /* did all it was to do */
  SELFPATCH_ALREADY_PATCHED = 1,        /* the target already is the patched file (a success) */
  SELFPATCH_WRONG_ARGUMENT_COUNT = 2,   /* (the patch executable's command line) */
  SELFPATCH_TARGET_OPEN_FAILED = 3,     /* the target can't be opened */
  SELFPATCH_PATCH_OPEN_FAILED = 4,      /* the patch can't be opened */
  SELFPATCH_TARGET_NOT_REGULAR = 5,     /* the target is a device, FIFO, socket */
  SELFPATCH_TARGET_BUSY = 6,            /* another run holds the target */
  SELFPATCH_NOT_SUPPORTED = 7,          /* no payload in the patch, or not one of ours */
  SELFPATCH_VERSION_NOT_SUPPORTED = 8,  /* a payload version this library does not run */
  SELFPATCH_UNKNOWN_COMMAND = 9,        /* an undefined command in the payload */
  SELFPATCH_TRUNCATED = 10,             /* the payload ends before its end command */
  SELFPATCH_TARGET_IO = 11,             /* the target can't be read, written, resized or synced */
  SELFPATCH_OUT_OF_MEMORY = 12,         /* a work buffer can't be allocated */
  SELFPATCH_PATCH_DAMAGED = 13,         /* 1.1: the payload fails its own checks */
  SELFPATCH_NOT_THE_FILE = 14,          /* 1.1: the target is neither the old nor the new file */
  SELFPATCH_NOT_PATCHED_CORRECTLY = 15, /* 1.1: the result read back is not the new file */
  SELFPATCH_INTERRUPTED = 16,           /* 1.1: stopped (cancel, a signal); apply again to finish */
  SELFPATCH_FOREIGN_JOURNAL = 17,       /* 1.1: the journal beside the target is not this run's */
  SELFPATCH_JOURNAL_IO = 18,            /* 1.1: the journal can't be written or synced */
  SELFPATCH_PATCH_CHANGED = 19,         /* 1.1: the patch changed during the run; apply again */
  SELFPATCH_NO_JOURNAL = 20,            /* 1.1, a notice only: no journal can be kept, the run goes on */

  SELFPATCH_INVALID_ARGUMENT = 100,     /* a null path, an unknown option value */
  SELFPATCH_CREATE_FAILED = 101,        /* no patch was written; the message says why */
  SELFPATCH_DESCRIBE_FAILED = 102       /* the patch holds no readable payload; the message says why */
} selfpatch_code;

/* Whether the code counts as success, as the patch executable says it
 * (exit status 0): SELFPATCH_DONE, SELFPATCH_ALREADY_PATCHED and the
 * notice SELFPATCH_NO_JOURNAL. */
SELFPATCH_API int selfpatch_succeeded(int code);

/* The code's name ("SELFPATCH_NOT_THE_FILE"); "" for an unknown code. */
SELFPATCH_API const char* selfpatch_code_name(int code);

/* What a call ended with: its code and its message, UTF-8 and
 * NUL-terminated, cut to fit. For the codes of a patch run the message is
 * the one the patch executable prints, naming the call's files as it does
 * (the target as given, the patch by its full path), without its trailing
 * newlines ("ERROR: data.bin is not the file this patch updates");
 * empty when the executable prints none (SELFPATCH_DONE). */
typedef struct selfpatch_status {
  int code;
  char message[1024];
} selfpatch_status;

/* The message of a patch run's code, naming patch and target (either may be
 * NULL: "?"), into buffer (size bytes, NUL-terminated, cut to fit). Returns
 * the message's whole length in bytes; 0 when the code has none. */
SELFPATCH_API size_t selfpatch_message(int code, const char* patch, const char* target, char* buffer,
                                       size_t size);

/* Progress of a long call: done out of total, growing. In apply, bytes of the
 * payload's command stream, done == total once the result was confirmed; in
 * create, bytes of the step the creator is in (the steps follow one another,
 * each from 0). */
typedef void (*selfpatch_progress_fn)(void* user, uint64_t done, uint64_t total);

/* ---- Create ---------------------------------------------------------- */

typedef struct selfpatch_create_options {
  const char* stub;  /* the applier to put in front of the payload; NULL: the
                        selfpatch-apply installed with this library */
  int force;         /* nonzero: replace an existing patch file */
  int format;        /* 11 (the default, also 0) or 10: the payload format 1.1 or 1.0 */
  int stored;        /* format 1.1: nonzero keeps the streams uncompressed */
  selfpatch_progress_fn progress; /* may be NULL */
  void* user;        /* passed to progress */
} selfpatch_create_options;

/* Writes patch_out, a patch that turns a file equal to old_file into
 * new_file, after applying it to a copy of old_file to confirm that it does.
 * options may be NULL (the defaults). On failure nothing is written:
 * SELFPATCH_CREATE_FAILED with the creator's message. */
SELFPATCH_API selfpatch_code selfpatch_create(const char* old_file, const char* new_file, const char* patch_out,
                                              const selfpatch_create_options* options, selfpatch_status* status);

/* ---- Describe -------------------------------------------------------- */

/* Receives the description's text, in one or more pieces. */
typedef void (*selfpatch_write_fn)(void* user, const char* text, size_t length);

#define SELFPATCH_DESCRIBE_COMMANDS 1 /* also one line per command */
#define SELFPATCH_DESCRIBE_JSON 2     /* the same facts as one JSON object
                                         (`selfpatch inspect --json`) */

/* Writes what `selfpatch inspect` prints about patch to write: where the
 * payload lies, its header and version, the files it updates and makes,
 * counts per command kind. flags: 0, SELFPATCH_DESCRIBE_COMMANDS or
 * SELFPATCH_DESCRIBE_JSON. */
SELFPATCH_API selfpatch_code selfpatch_describe(const char* patch, int flags, selfpatch_write_fn write, void* user,
                                                selfpatch_status* status);

/* ---- Check ----------------------------------------------------------- */

/* What a target is to a patch. */
typedef enum selfpatch_state {
  SELFPATCH_STATE_OLD = 0,          /* the file the patch updates */
  SELFPATCH_STATE_NEW = 1,          /* already patched */
  SELFPATCH_STATE_HALF_PATCHED = 2, /* a run stopped halfway, its journal beside it: apply again to finish */
  SELFPATCH_STATE_OTHER = 3,        /* neither: the patch refuses it */
  SELFPATCH_STATE_MAYBE_OLD = 4     /* format 1.0: not found patched by its sampled checks
                                       (1.0 payloads can't tell OLD from another file) */
} selfpatch_state;

/* Tells, without writing anything, what target is to patch (`selfpatch
 * check`); *state is set when the call returns SELFPATCH_DONE, and with
 * SELFPATCH_FOREIGN_JOURNAL (a journal beside the target is another patch's
 * or another file's, which apply refuses; *state says what the target itself
 * is). Other codes: why the check could not tell, as apply would report it
 * (the patch or the target can't be opened or read, the payload is not
 * supported or damaged). */
SELFPATCH_API selfpatch_code selfpatch_check(const char* patch, const char* target, int* state,
                                             selfpatch_status* status);

/* ---- Apply ----------------------------------------------------------- */

typedef struct selfpatch_apply_options {
  selfpatch_progress_fn progress; /* format 1.1; may be NULL */
  /* Format 1.1: polled at the run's safe points; when it is (or points to)
     nonzero the run stops as on Ctrl+C: SELFPATCH_INTERRUPTED, the journal
     kept, and the next apply finishes the run. A 1.0 run has no safe point
     and ignores it. */
  volatile const int* cancel;
  /* A notice while the run goes on (SELFPATCH_NO_JOURNAL, with its message);
     may be NULL. */
  void (*notice)(void* user, int code, const char* message);
  void* user; /* passed to progress and notice */
  /* Nonzero: a 1.1 run also stops at its next safe point on SIGINT, SIGTERM
     and SIGHUP, as the patch executable does (SELFPATCH_INTERRUPTED). The
     handlers stay installed, and once one of the signals came, every later
     1.1 run of the process stops at its first safe point. 0 (the default):
     the process's own handling of the signals is left alone. */
  int catch_signals;
} selfpatch_apply_options;

/* Applies the payload that patch carries to target, in place, exactly as
 * running the patch with target as its argument would (its checks, journal
 * and outcomes; nothing is printed). Returns SELFPATCH_DONE,
 * SELFPATCH_ALREADY_PATCHED, or the failure. options may be NULL. */
SELFPATCH_API selfpatch_code selfpatch_apply(const char* patch, const char* target,
                                             const selfpatch_apply_options* options, selfpatch_status* status);

#ifdef __cplusplus
}
#endif

#endif /* SELFPATCH_SELFPATCH_H */
