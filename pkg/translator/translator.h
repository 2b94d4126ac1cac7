// The tray's message catalogue: one text per message key in each of six languages (German,
// English, Spanish, French, Dutch, Portuguese), read from the catalogue files carried inside the
// program. Texts are plain; their printf-style placeholders (%s, %.2f, %%) are filled by the
// caller.
//
// The process keeps one catalogue (InitBundle, T). Bundle is the same catalogue as an object, for
// callers and tests that load their own.
#ifndef ORVEL_PKG_TRANSLATOR_TRANSLATOR_H_
#define ORVEL_PKG_TRANSLATOR_TRANSLATOR_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"

namespace translator {

// The language every lookup falls back to.
inline constexpr std::string_view kDefaultLanguage = "en";

// One entry of a folder of catalogue files.
struct LocaleEntry {
  std::string name;
  bool is_dir = false;
};

// Where the catalogue files come from: the files carried inside the program, or a folder.
class LocaleSource {
 public:
  virtual ~LocaleSource() = default;
  // The entries of the folder, sorted by name.
  virtual base::Result<std::vector<LocaleEntry>> List() const = 0;
  // The content of the file `name` of the folder.
  virtual base::Result<std::string> Read(std::string_view name) const = 0;
};

// The catalogue files carried inside the program (the folder "locales").
const LocaleSource& EmbeddedLocales();

// The catalogue files of a folder on disk.
class DirLocaleSource final : public LocaleSource {
 public:
  explicit DirLocaleSource(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::vector<LocaleEntry>> List() const override;
  base::Result<std::string> Read(std::string_view name) const override;

 private:
  const std::string dir_;
};

// Reads a variable of the environment; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The user's language among `available` (language tags such as "de"), from the environment as
// gettext reads it: the locale is the first set of LC_ALL, LC_MESSAGES and LANG; an unset, "C"
// or "POSIX" locale gives the default language; otherwise the languages of LANGUAGE (a list
// separated by colons) are tried in order, then the locale's own. Only the language part of a
// locale counts ("pt_BR.UTF-8@euro" is "pt"), without regard to case. The default language when
// none is available.
std::string SelectLanguage(const std::vector<std::string>& available, const EnvLookup& env);

// A loaded catalogue. Load once, then look up from any number of threads.
class Bundle {
 public:
  // Loads every entry of `source` that is a file with the extension ".json", in the order of the
  // listing; each file's language is its name without the extension. Each file is a JSON object
  // from message keys to {"other": text} (or a plain text). Fails with "failed to read locales
  // directory: ..." when the folder cannot be listed, or "failed to load locale file <name>:
  // ..." at the first file that cannot be read or decoded; files loaded before it stay. On
  // success the current language is SelectLanguage of the loaded languages and `env`, logged at
  // INFO "Translation loaded for current user language" with "currentLang".
  base::Status Load(const LocaleSource& source, const EnvLookup& env);

  // The text of `key` in the current language, else in the default language. A key found in
  // neither is logged at ERROR "Failed to localize message" with "key" and "error", and the key
  // itself is returned.
  std::string T(std::string_view key) const;

  // The current language; empty until a load succeeded.
  const std::string& current_language() const { return current_; }
  // The loaded languages, sorted.
  std::vector<std::string> Languages() const;
  // The keys and texts of one language (empty when it is not loaded).
  std::map<std::string, std::string> Messages(std::string_view language) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> messages_;
  std::string current_;
};

// Loads the process's catalogue from the embedded files on the first call (concurrent first
// calls wait for that one load); every call returns the result of that load.
base::Status InitBundle();

// The text of `key` from the process's catalogue (see Bundle::T). Before InitBundle, and after a
// failed one for the files not loaded, keys are returned as they are.
std::string T(std::string_view key);

namespace internal {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
// The files of the folder "locales" built into the program, sorted by name.
const std::vector<EmbeddedFile>& EmbeddedLocaleFiles();

}  // namespace internal

}  // namespace translator

#endif  // ORVEL_PKG_TRANSLATOR_TRANSLATOR_H_
