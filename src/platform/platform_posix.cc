// POSIX implementation of the platform services.
//
// Text: wide strings are decoded from the locale's multibyte encoding. A byte
// that does not decode is kept as the code point U+DC00 + byte (a lone low
// surrogate, which no valid text decodes to) and encoded back to that byte, so
// any byte string - a file name in particular - survives the round trip.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/platform.h"
#include "platform/posix_text.h"

namespace selfpatch::platform {

namespace {

constexpr wchar_t kEscapeBase = 0xDC00;

bool isEscapedByte(wchar_t c) { return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF; }

// The characters of the two outcome texts ("完成", "失败") in code page 936.
// Text of ASCII and these alone is decoded here: the C library's converter
// for the code page is a module it loads on first use, which takes longer
// (about 0.3 ms) than a small patch takes to apply.
struct Cp936Character {
  unsigned char lead, trail;
  wchar_t character;
};
constexpr Cp936Character kOutcomeCharacters[] = {
    {0xCD, 0xEA, L'\u5B8C'}, {0xB3, 0xC9, L'\u6210'}, {0xCA, 0xA7, L'\u5931'}, {0xB0, 0xDC, L'\u8D25'}};

bool decodeOutcomeCharacters(const std::string& text, std::wstring& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      continue;
    }
    if (i + 1 == text.size()) return false;
    auto trail = static_cast<unsigned char>(text[++i]);
    const Cp936Character* found = nullptr;
    for (const Cp936Character& c : kOutcomeCharacters) {
      if (c.lead == lead && c.trail == trail) found = &c;
    }
    if (!found) return false;
    out.push_back(found->character);
  }
  return true;
}

// Code page 936 through iconv; invalid sequences become escaped bytes.
std::wstring decodeCp936(const std::string& text) {
  if (std::wstring known; decodeOutcomeCharacters(text, known)) return known;
  iconv_t cd = iconv_open("WCHAR_T", "CP936");
  if (cd == reinterpret_cast<iconv_t>(-1)) return decodeLocale(text);
  std::wstring out;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  while (inLeft > 0) {
    wchar_t chunk[256];
    char* outPtr = reinterpret_cast<char*>(chunk);
    size_t outLeft = sizeof(chunk);
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(chunk, (sizeof(chunk) - outLeft) / sizeof(wchar_t));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(*in)));
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

// Encodes for a terminal: the locale's encoding where it can say the text,
// UTF-8 otherwise (the C locale cannot say any non-ASCII character).
std::string encodeReadable(const std::wstring& text) {
  std::string out;
  if (encodeLocale(text, out)) return out;
  return encodeUtf8(text);
}

}  // namespace

std::string encodeUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t w : text) {
    uint32_t c = static_cast<uint32_t>(w);
    if (isEscapedByte(w)) {
      out.push_back(static_cast<char>(c - kEscapeBase));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::wstring decodeLocale(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  std::mbstate_t state{};
  size_t i = 0;
  while (i < text.size()) {
    wchar_t c;
    size_t n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    if (n == 0) n = 1;  // an embedded zero byte
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || (c >= 0xD800 && c <= 0xDFFF)) {
      // Not valid in this encoding (or a surrogate, ambiguous with an escape): keep the byte.
      out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(text[i])));
      state = std::mbstate_t{};
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

bool encodeLocale(const std::wstring& text, std::string& out) {
  bool exact = true;
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (wchar_t c : text) {
    if (isEscapedByte(c)) {
      out.push_back(static_cast<char>(c - kEscapeBase));
      continue;
    }
    size_t n = std::wcrtomb(bytes, c, &state);
    if (n == static_cast<size_t>(-1)) {
      out.push_back('?');
      state = std::mbstate_t{};
      exact = false;
      continue;
    }
    out.append(bytes, n);
  }
  return exact;
}

void setDefaultLocale() { std::setlocale(LC_CTYPE, ""); }

void ignoreFileSizeLimitSignal() { ::signal(SIGXFSZ, SIG_IGN); }

wchar_t** splitCommandLine(int argc, char** argv, int* count) {
  if (argc < 0 || argv == nullptr) return nullptr;
  auto** args = new wchar_t*[static_cast<size_t>(argc) + 1];
  for (int i = 0; i < argc; ++i) {
    std::wstring arg = decodeLocale(argv[i]);
    args[i] = new wchar_t[arg.size() + 1];
    std::wmemcpy(args[i], arg.c_str(), arg.size() + 1);
  }
  args[argc] = nullptr;
  *count = argc;
  return args;
}

void releaseCommandLine(wchar_t** args) {
  if (args == nullptr) return;
  for (wchar_t** p = args; *p != nullptr; ++p) delete[] * p;
  delete[] args;
}

namespace {

// The running executable's path when it is too long for the kernel to say
// (readlink of /proc/self/exe fails beyond a page): the name it was started
// by (AT_EXECFN, always short enough), its directory entered and named by
// getcwd (glibc's getcwd has no length limit), its last component followed
// while it is a symlink. The working directory is restored. Empty when the
// path found is not the running file's.
std::string longExecutablePath() {
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct stat self;
  if (started == nullptr || ::stat("/proc/self/exe", &self) != 0) return {};
  int home = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return {};
  std::string name = started, path;
  for (int hops = 0; hops < 40 && !name.empty(); ++hops) {
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    std::string base = name.substr(slash == std::string::npos ? 0 : slash + 1);
    if (::chdir(dir.c_str()) != 0) break;  // relative to the previous link's directory, as a link is
    char link[PATH_MAX];
    ssize_t n = readlink(base.c_str(), link, sizeof link);
    if (n > 0 && static_cast<size_t>(n) < sizeof link) {
      name.assign(link, static_cast<size_t>(n));
      continue;
    }
    struct stat found;
    char* cwd = getcwd(nullptr, 0);
    if (cwd != nullptr && ::stat(base.c_str(), &found) == 0 && found.st_dev == self.st_dev &&
        found.st_ino == self.st_ino) {
      path = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + base;
    }
    std::free(cwd);
    break;
  }
  if (fchdir(home) != 0) path.clear();
  ::close(home);
  return path;
}

}  // namespace

uint32_t executablePath(wchar_t* buffer, uint32_t capacity) {
  std::string bytes(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != ENAMETOOLONG) return 0;
      bytes = longExecutablePath();
      if (bytes.empty()) return 0;
      break;
    }
    if (static_cast<size_t>(n) < bytes.size()) {
      bytes.resize(static_cast<size_t>(n));
      break;
    }
    bytes.resize(bytes.size() * 2);
  }
  std::wstring path = decodeLocale(bytes);
  if (capacity == 0) return 0;
  if (path.size() >= capacity) {  // no room for the terminator: cut
    std::wmemcpy(buffer, path.data(), capacity);
    return capacity;
  }
  std::wmemcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<uint32_t>(path.size());
}

std::wstring executableFile() { return L"/proc/self/exe"; }

std::wstring decodeCodePage(unsigned codePage, const std::string& text) {
  if (codePage == kCodePage936) return decodeCp936(text);
  return decodeLocale(text);
}

int writeConsole(const std::wstring& text) {
  std::string bytes;
  encodeLocale(text, bytes);
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return -1;
  return static_cast<int>(text.size());
}

void showOutcome(const std::wstring& text) {
  std::fflush(stdout);  // the console messages come first
  std::string line = encodeReadable(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void* allocateLarge(size_t size) {
  // Large pages need an area aligned to their size: map one more, then
  // give back what lies outside the aligned part.
  constexpr size_t kLargePage = size_t{2} << 20;
  if (size == 0 || size > SIZE_MAX - 2 * kLargePage) return nullptr;
  size_t length = (size + kLargePage - 1) & ~(kLargePage - 1);
  void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(mapped);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + kLargePage - 1) &
                                             ~static_cast<uintptr_t>(kLargePage - 1));
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  size_t tail = static_cast<size_t>(start + length + kLargePage - (aligned + length));
  if (tail > 0) munmap(aligned + length, tail);
#ifdef MADV_HUGEPAGE
  madvise(aligned, length, MADV_HUGEPAGE);  // a request: without it, small pages
#endif
  return aligned;
}

void releaseLarge(void* area, size_t size) {
  constexpr size_t kLargePage = size_t{2} << 20;
  if (area) munmap(area, (size + kLargePage - 1) & ~(kLargePage - 1));
}

void prefault(void* area, size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(area) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(area) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)area;
  (void)size;
#endif
}

}  // namespace selfpatch::platform
