/*
 * Turns a set of JSON catalogue files into one key-to-text map per language and answers lookups
 * from those maps. A source lists and reads the files, DecodeFile flattens each one, and
 * Bundle::Load stores the result under its language before it picks the current language from the
 * environment. Lookups take no lock, so loading has to be finished before other threads look up.
 * The free functions at the end share one process-wide Bundle, whose single load is announced to
 * other threads through an atomic flag.
 */
#include "pkg/translator/translator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/sinkkit/log/log.h"

namespace translator {
namespace {

namespace log = sinkkit::log;
namespace fs = std::filesystem;

class EmbeddedSource final : public LocaleSource {
 public:
  base::Result<std::vector<LocaleEntry>> List() const override {
    std::vector<LocaleEntry> entries;
    for (const internal::EmbeddedFile& f : internal::EmbeddedLocaleFiles()) {
      entries.push_back({std::string(f.name), false});
    }
    return entries;
  }
  base::Result<std::string> Read(std::string_view name) const override {
    for (const internal::EmbeddedFile& f : internal::EmbeddedLocaleFiles()) {
      if (f.name == name) return std::string(f.data);
    }
    return base::Status::FromKind(base::kNotFound,
                                  fmt::format("open locales/{}: file does not exist", name));
  }
};

// Decodes one catalogue file: {"key": {"other": "text"}, ...}; a plain text also counts as the
// "other" form.
base::Result<std::map<std::string, std::string, std::less<>>> DecodeFile(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before anything else is asked of it.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return base::Status::FromKind(base::kInvalidArgument, "invalid JSON");
  }
  if (!j.is_object()) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("expected a JSON object, got {}", j.type_name()));
  }
  std::map<std::string, std::string, std::less<>> messages;
  for (const auto& [key, value] : j.items()) {
    const nlohmann::json* other = &value;
    // An object must carry "other", and its further forms are ignored; any other value is taken as
    // the text itself and has to pass the string check below.
    if (value.is_object()) {
      auto it = value.find("other");
      if (it == value.end()) {
        return base::Status::FromKind(base::kInvalidArgument,
                                      fmt::format("message \"{}\" has no \"other\" text", key));
      }
      other = &*it;
    }
    if (!other->is_string()) {
      return base::Status::FromKind(
          base::kInvalidArgument,
          fmt::format("message \"{}\" is a {}, not a text", key, other->type_name()));
    }
    messages[key] = other->get<std::string>();
  }
  return messages;
}

// The language part of a locale or language name: "pt_BR.UTF-8@euro" -> "pt".
std::string LanguagePart(std::string_view name) {
  // Without a separator the search gives npos and substr keeps the whole name, so "nl" stays "nl".
  const size_t end = name.find_first_of("_-.@");
  std::string lang(name.substr(0, end));
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char may hold.
  std::transform(lang.begin(), lang.end(), lang.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lang;
}

}  // namespace

const LocaleSource& EmbeddedLocales() {
  static const EmbeddedSource source;
  return source;
}

base::Result<std::vector<LocaleEntry>> DirLocaleSource::List() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return base::ErrnoStatus("open", dir_, ec.value());
  std::vector<LocaleEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::ErrnoStatus("readdirent", dir_, ec.value());
    // A separate error code keeps an entry whose type cannot be read from failing the listing; it
    // is then listed as a file.
    std::error_code type_ec;
    entries.push_back({it->path().filename().string(), it->is_directory(type_ec)});
  }
  // A failed increment makes the iterator equal to the end one, so the loop stops and the error
  // has to be picked up here.
  if (ec) return base::ErrnoStatus("readdirent", dir_, ec.value());
  // The file system gives no fixed order. Bundle::Load stops at the first bad file, so sorting
  // makes it predictable which languages were loaded before it.
  std::sort(entries.begin(), entries.end(),
            [](const LocaleEntry& a, const LocaleEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<std::string> DirLocaleSource::Read(std::string_view name) const {
  const fs::path path = fs::path(dir_) / name;
  // Binary mode keeps the bytes as they are on disk. An empty file gives an empty text, which
  // DecodeFile rejects as invalid JSON.
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::ErrnoStatus("open", path.string(), errno);
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return base::ErrnoStatus("read", path.string(), errno);
  return data.str();
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string SelectLanguage(const std::vector<std::string>& available, const EnvLookup& env) {
  std::string locale;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable that is set but empty counts as unset, so the search goes on to the next name.
    if (auto v = env(name); v.has_value() && !v->empty()) {
      locale = *v;
      break;
    }
  }
  // This has to come before LANGUAGE is read: with LANG=C, a LANGUAGE of "de" has no effect.
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) {
    return std::string(kDefaultLanguage);
  }
  std::vector<std::string> candidates;
  if (auto list = env("LANGUAGE"); list.has_value()) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      // A colon at position 0 means an empty item, which is skipped: ":de" yields only "de".
      // Without a colon the rest is the last item.
      if (colon != 0) candidates.push_back(LanguagePart(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The locale's own language goes last, so LANGUAGE=ja with LANG=de_DE gives the candidates "ja",
  // "de".
  candidates.push_back(LanguagePart(locale));
  for (const std::string& c : candidates) {
    if (std::find(available.begin(), available.end(), c) != available.end()) return c;
  }
  return std::string(kDefaultLanguage);
}

base::Status Bundle::Load(const LocaleSource& source, const EnvLookup& env) {
  auto entries = source.List();
  if (!entries.ok()) return base::Wrap(entries.status(), "failed to read locales directory", ": ");
  for (const LocaleEntry& e : *entries) {
    // Only the last dot counts: "en.json.bak" has the extension ".bak" and is passed over, as is a
    // folder named "sub.json".
    const size_t dot = e.name.rfind('.');
    if (e.is_dir || dot == std::string::npos || e.name.substr(dot) != ".json") continue;
    const std::string context = fmt::format("failed to load locale file {}", e.name);
    auto data = source.Read(e.name);
    if (!data.ok()) return base::Wrap(data.status(), context, ": ");
    auto messages = DecodeFile(*data);
    if (!messages.ok()) return base::Wrap(messages.status(), context, ": ");
    messages_[e.name.substr(0, dot)] = std::move(messages).value();
  }
  // Reached only when every file was loaded, so a failed load leaves the current language as it
  // was.
  current_ = SelectLanguage(Languages(), env);
  log::Info("Translation loaded for current user language", "currentLang", current_);
  return base::OkStatus();
}

std::string Bundle::T(std::string_view key) const {
  // With no successful load the first name is empty; the default language is still tried, so texts
  // from a partly failed load can be found.
  const std::string_view langs[] = {current_, kDefaultLanguage};
  for (std::string_view lang : langs) {
    auto l = messages_.find(lang);
    if (l == messages_.end()) continue;
    auto m = l->second.find(key);
    if (m != l->second.end()) return m->second;
  }
  // The error names the default language when no current one has been chosen.
  const std::string_view lang = current_.empty() ? kDefaultLanguage : std::string_view(current_);
  log::Error("Failed to localize message", "key", key, "error",
             fmt::format("message \"{}\" not found in language \"{}\"", key, lang));
  return std::string(key);
}

std::vector<std::string> Bundle::Languages() const {
  std::vector<std::string> langs;
  for (const auto& [lang, _] : messages_) langs.push_back(lang);
  return langs;
}

std::map<std::string, std::string> Bundle::Messages(std::string_view language) const {
  auto it = messages_.find(language);
  if (it == messages_.end()) return {};
  // Copies into a map with the ordinary comparator, so the caller's result is independent of the
  // bundle.
  return {it->second.begin(), it->second.end()};
}

namespace {

struct ProcessBundle {
  std::once_flag once;
  Bundle bundle;
  base::Status result;
  // Also set after a failed load: it says that writing has ended, not that it succeeded.
  std::atomic<bool> loaded{false};  // set once `bundle` is no longer written
};

// The object is never deleted, so threads still running while the process exits can go on using
// it.
ProcessBundle& Process() {
  static ProcessBundle* p = new ProcessBundle();  // lives as long as the process
  return *p;
}

}  // namespace

base::Status InitBundle() {
  ProcessBundle& p = Process();
  std::call_once(p.once, [&p] {
    p.result = p.bundle.Load(EmbeddedLocales(), ProcessEnv);
    // The release store pairs with the acquire load in T: a thread that sees true also sees all
    // that Load wrote to the bundle.
    p.loaded.store(true, std::memory_order_release);
  });
  return p.result;
}

std::string T(std::string_view key) {
  ProcessBundle& p = Process();
  if (!p.loaded.load(std::memory_order_acquire)) {
    // Does not start or wait for a load. The empty bundle finds no key, so it logs the miss and
    // returns the key, without touching a bundle that may be in the middle of loading.
    static const Bundle empty;
    return empty.T(key);
  }
  return p.bundle.T(key);
}

}  // namespace translator
