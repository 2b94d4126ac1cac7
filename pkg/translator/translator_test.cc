/*
 * Checks the embedded catalogues against each other, the choice of language, loading from a folder
 * and its failures, and the process-wide catalogue under concurrent first use. Tests that load
 * their own Bundle pass the environment in as a map, so the machine's settings do not affect them.
 * The process-wide catalogue loads once per process, so its test relies on nothing having loaded
 * it earlier.
 */
#include "pkg/translator/translator.h"

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/log/log.h"
#include "testing/util/temp_dir.h"

namespace translator {
namespace {

using ::testing::HasSubstr;

// Collects log output in memory for as long as the object lives. It installs itself as the global
// log writer, so two of them should not overlap.
class CaptureLog final : public base::Writer {
 public:
  CaptureLog() {
    // The deleter does nothing because the object lives on the test's stack and the logger must
    // not free it.
    sinkkit::log::SetLogWriter(std::shared_ptr<base::Writer>(this, [](auto*) {}));
  }
  // Puts a writer to standard output back, so the logger does not keep a pointer to a destroyed
  // object.
  ~CaptureLog() override { sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(1)); }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return base::OkStatus();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Builds an environment from a map. A missing name gives nullopt while an empty value is returned
// as such, so tests can tell unset from empty.
EnvLookup Env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The printf placeholders of a text, in order.
std::vector<std::string> Placeholders(const std::string& text) {
  // "%%" counts as a placeholder too: "Backing up %.2f%%" gives "%.2f" and "%%".
  static const std::regex re("%(\\.[0-9]+)?[a-z%]");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(CatalogueTest, EveryLanguageHasEveryEnglishKeyWithTheSamePlaceholders) {
  Bundle b;
  ASSERT_TRUE(b.Load(EmbeddedLocales(), Env({})).ok());
  EXPECT_THAT(b.Languages(), ::testing::ElementsAre("de", "en", "es", "fr", "nl", "pt"));
  const auto english = b.Messages("en");
  // A fixed count, to be changed whenever an English key is added or removed.
  ASSERT_EQ(english.size(), 32u);
  for (const std::string& lang : b.Languages()) {
    SCOPED_TRACE(lang);
    const auto texts = b.Messages(lang);
    // Equal sizes, together with every English key being found below, rule out extra keys in a
    // translation.
    EXPECT_EQ(texts.size(), english.size());
    for (const auto& [key, en_text] : english) {
      auto it = texts.find(key);
      ASSERT_NE(it, texts.end()) << key;
      EXPECT_FALSE(it->second.empty()) << key;
      // The order is compared as well, since printf-style arguments are filled by position; a
      // translation that swaps two different placeholders fails.
      EXPECT_EQ(Placeholders(it->second), Placeholders(en_text)) << key;
    }
  }
  EXPECT_EQ(b.T("state.idle"), "Idle");
  EXPECT_EQ(b.T("state.backup_running"), "Backing up %.2f%%");
  EXPECT_EQ(b.T("state.backup_running_speed"), " at %s");
}

TEST(CatalogueTest, LanguageComesFromTheEnvironment) {
  const std::vector<std::string> available = {"de", "en", "es", "fr", "nl", "pt"};
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "pt_BR.UTF-8@euro"}}, "pt"},
      {{{"LANG", "FR_fr"}}, "fr"},
      {{{"LANG", "nl"}}, "nl"},
      {{{"LANG", "ja_JP.UTF-8"}}, "en"},                                    // not carried
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}}, "es"},    // LC_MESSAGES first
      {{{"LC_MESSAGES", "es_ES.UTF-8"}, {"LC_ALL", "nl_NL.UTF-8"}}, "nl"},  // LC_ALL first
      {{{"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}}, "fr"},                    // empty counts as unset
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ja:es:fr"}}, "es"},          // first carried one
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ja"}}, "de"},                // then the locale's
      {{{"LANG", "C"}, {"LANGUAGE", "de"}}, "en"},                          // "C" ignores LANGUAGE
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en"},
  };
  for (const Case& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(SelectLanguage(available, Env(c.env)), c.want) << desc;
  }

  // The same choice made through Load: "de_AT" is cut to "de", and the text then comes from the
  // German file.
  Bundle b;
  ASSERT_TRUE(b.Load(EmbeddedLocales(), Env({{"LANG", "de_AT.UTF-8"}})).ok());
  EXPECT_EQ(b.current_language(), "de");
  EXPECT_EQ(b.T("state.idle"), "Bereit");
}

TEST(CatalogueTest, LoadingFromAFolder) {
  testing_util::TempDir dir;
  // Keys "b" and "c" are missing from the German file to exercise the fallback, and "c" is a plain
  // text rather than an object.
  dir.WriteFile("locales/en.json", R"({"a": {"other": "A"}, "b": {"other": "B"}, "c": "C"})");
  dir.WriteFile("locales/de.json", R"({"a": {"other": "A-de"}})");
  dir.WriteFile("locales/notes.txt", "not a catalogue");
  // Not valid JSON, so Load would fail if it took this file for a catalogue.
  dir.WriteFile("locales/en.json.bak", "{");
  dir.WriteFile("locales/sub.json/x.json", "{");  // a folder, even with the extension
  const DirLocaleSource source(dir.Path("locales"));

  CaptureLog log;
  Bundle b;
  ASSERT_TRUE(b.Load(source, Env({{"LANG", "de_DE"}})).ok());
  EXPECT_THAT(b.Languages(), ::testing::ElementsAre("de", "en"));
  EXPECT_THAT(log.text(), HasSubstr("Translation loaded for current user language"));
  EXPECT_THAT(log.text(), HasSubstr("currentLang=de"));
  EXPECT_EQ(b.T("a"), "A-de");
  EXPECT_EQ(b.T("b"), "B");  // falls back to English
  EXPECT_EQ(b.T("c"), "C");
  // Has to come before the lookup of the unknown key, because the captured text only grows.
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Failed to localize message")));
  EXPECT_EQ(b.T("notification.open_fda"), "notification.open_fda");
  EXPECT_THAT(log.text(), HasSubstr("level=ERROR msg=\"Failed to localize message\" "
                                    "key=notification.open_fda"));
}

TEST(CatalogueTest, LoadFailures) {
  testing_util::TempDir dir;
  // The names matter: files load in sorted order, so "de" is stored, "en" fails and "fr" is never
  // reached, although LANG asks for it.
  dir.WriteFile("bad/de.json", R"({"a": {"other": "A-de"}})");
  dir.WriteFile("bad/en.json", R"({"a": )");
  dir.WriteFile("bad/fr.json", R"({"a": {"other": "A-fr"}})");
  // Both files are valid JSON but break the expected shape: one message lacks "other", the next
  // has a number there.
  dir.WriteFile("shape/en.json", R"({"a": {"one": "A"}})");
  dir.WriteFile("number/en.json", R"({"a": {"other": 5}})");

  Bundle b;
  base::Status st = b.Load(DirLocaleSource(dir.Path("bad")), Env({{"LANG", "fr"}}));
  EXPECT_THAT(st.message(), HasSubstr("failed to load locale file en.json: "));
  // Files before the broken one stay; lookups use the default language, which is not loaded.
  EXPECT_THAT(b.Languages(), ::testing::ElementsAre("de"));
  EXPECT_EQ(b.current_language(), "");
  // The German text for "a" is loaded but not used, since no current language was chosen; the key
  // comes back instead.
  EXPECT_EQ(b.T("a"), "a");

  for (const char* sub : {"shape", "number"}) {
    Bundle other;
    EXPECT_THAT(other.Load(DirLocaleSource(dir.Path(sub)), Env({})).message(),
                HasSubstr("failed to load locale file en.json: "))
        << sub;
  }
  Bundle none;
  EXPECT_THAT(none.Load(DirLocaleSource(dir.Path("missing")), Env({})).message(),
              HasSubstr("failed to read locales directory: "));
}

TEST(ProcessCatalogueTest, ConcurrentFirstLoadsShareOneResult) {
  // Must precede the first InitBundle in this process, as a load cannot be undone.
  EXPECT_EQ(T("state.idle"), "state.idle");  // nothing loaded yet
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed.
  std::vector<std::string> texts(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &texts] {
      // If the load fails the slot stays empty and the comparison with the wanted text fails.
      if (InitBundle().ok()) texts[i] = T("tray.backup_now");
    });
  }
  for (auto& t : threads) t.join();
  const std::string want = T("tray.backup_now");
  // A missing key would come back unchanged, so this shows that a real text was found.
  EXPECT_NE(want, "tray.backup_now");
  for (const std::string& t : texts) EXPECT_EQ(t, want);
  EXPECT_TRUE(InitBundle().ok());
}

}  // namespace
}  // namespace translator
