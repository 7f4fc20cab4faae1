/*
 * Checks which folder contents make a locale's model count as installed, and what the speech
 * services then hand out. The fixture builds throwaway model folders, and the tests run
 * `hasModel`, `makeSpeech` and the recognizers made from it against them. Answers that may come on
 * another thread are collected in local variables under a mutex, and the test waits on a condition
 * variable before reading them. The last test works from outside instead: it starts a built
 * executable with altered environment variables and compares its exit status and whole output.
 */
#include "platform/linux/pocketsphinx_speech.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "events/vocabulary.h"
#include "testing/child_process.h"
#include "testing/wire.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;

class ModelDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() /
        ("voice-input-models-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before `TearDown` can leave this folder behind, and its files could
    // complete a model that a test expects to be incomplete. Removing a path that does not exist
    // is no error.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes the parent folders first, since opening an `ofstream` creates the file but no folder.
  // Tests can therefore name files in any order.
  void touch(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }

  // Passed as the model root, so locale folders such as `ru-RU` sit directly below it.
  fs::path root_;
};

struct ModelCase {
  const char* name;
  std::vector<const char*> files;  // a trailing '/' makes a directory
  const char* locale;
  // Holds for both questions asked of a case: whether `hasModel` finds the model and whether
  // `makeRecognizer` returns non-null.
  bool expected;
};

TEST_F(ModelDirectory, RecognizerExistsOnlyForACompleteModelOfThatLocale) {
  const ModelCase cases[] = {
      {"binary model",
       {"ru-RU/acoustic/", "ru-RU/dictionary.dict", "ru-RU/language.lm.bin"},
       "ru-RU",
       true},
      {"text model",
       {"ru-RU/acoustic/", "ru-RU/dictionary.dict", "ru-RU/language.lm"},
       "ru-RU",
       true},
      {"grammar",
       {"ru-RU/acoustic/", "ru-RU/dictionary.dict", "ru-RU/grammar.jsgf"},
       "ru-RU",
       true},
      {"no acoustic model", {"ru-RU/dictionary.dict", "ru-RU/language.lm"}, "ru-RU", false},
      // There, though damaged: the load says what is wrong, after "ready".
      {"acoustic is a file",
       {"ru-RU/acoustic", "ru-RU/dictionary.dict", "ru-RU/language.lm"},
       "ru-RU",
       true},
      {"no dictionary", {"ru-RU/acoustic/", "ru-RU/language.lm"}, "ru-RU", false},
      {"no language model", {"ru-RU/acoustic/", "ru-RU/dictionary.dict"}, "ru-RU", false},
      {"dictionary is a folder",
       {"ru-RU/acoustic/", "ru-RU/dictionary.dict/", "ru-RU/language.lm"},
       "ru-RU",
       true},
      {"another locale",
       {"en-US/acoustic/", "en-US/dictionary.dict", "en-US/language.lm"},
       "ru-RU",
       false},
      {"nothing installed", {}, "ru-RU", false},
      // A locale never names a folder outside its own.
      {"parent folder", {"acoustic/", "dictionary.dict", "language.lm"}, "..", false},
      {"path in locale",
       {"ru-RU/acoustic/", "ru-RU/dictionary.dict", "ru-RU/language.lm"},
       "x/../ru-RU",
       false},
      {"empty locale", {"acoustic/", "dictionary.dict", "language.lm"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so each starts from an empty one. Otherwise the dictionary left by
    // "binary model" would make "no dictionary" pass as complete.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const std::string file : c.files) {
      if (file.back() == '/') {
        fs::create_directories(root_ / file);
      } else {
        touch(file);
      }
    }
    // For "x/../ru-RU" the joined path would lead to a complete model, but '/' and '.' fail
    // `isLocaleName`, so the answer is false before any folder is looked at. The empty locale is
    // refused the same way, although the root itself holds the model files.
    EXPECT_EQ(hasModel(root_, c.locale), c.expected);
    EXPECT_EQ(makeSpeech(root_)->makeRecognizer(c.locale) != nullptr, c.expected);
  }
}

TEST_F(ModelDirectory, AlwaysAuthorizedAndOnDevice) {
  touch("ru-RU/dictionary.dict");
  touch("ru-RU/language.lm");
  fs::create_directories(root_ / "ru-RU/acoustic");
  const auto speech = makeSpeech(root_);
  EXPECT_EQ(speech->authorizationStatus(), kAuthorized);
  const auto recognizer = speech->makeRecognizer("ru-RU");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());

  // The answer comes once, from a thread of its own.
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::pair<AuthorizationStatus, std::thread::id>> answers;
  // Called before this thread takes the mutex: if no thread could be started, the handler would
  // run right here and lock it itself. The handler notifies while holding the lock, so the test
  // cannot wake and destroy the condition variable during the call.
  speech->requestAuthorization([&](AuthorizationStatus status) {
    std::lock_guard lock(mutex);
    answers.emplace_back(status, std::this_thread::get_id());
    answered.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate covers an answer that arrived before the wait began, whose notification nobody
  // would have received.
  answered.wait(lock, [&] { return !answers.empty(); });
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0].first, kAuthorized);
  EXPECT_NE(answers[0].second, std::this_thread::get_id());
}

// Making the recognizer, as the status probe does, reads no model file: a
// model of placeholder files only fails once a task loads it.
TEST_F(ModelDirectory, TheModelLoadsWhenATaskStartsNotWhenTheRecognizerIsMade) {
  touch("ru-RU/dictionary.dict");
  touch("ru-RU/grammar.jsgf");
  fs::create_directories(root_ / "ru-RU/acoustic");
  const auto recognizer = makeSpeech(root_)->makeRecognizer("ru-RU");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(recognizer->isAvailable());

  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::optional<RecognitionError>> errors;
  // `task` is declared after the mutex, the condition variable and the vector its handler refers
  // to, so it is destroyed before them. The lock taken below is released earlier still.
  const auto task = recognizer->startTask(recognizer->makeRequest(), [&](auto, auto error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
    answered.notify_all();
  }, nullptr);
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return !errors.empty(); });
  ASSERT_EQ(errors.size(), 1U);
  ASSERT_TRUE(errors[0]);
  // The load error has to name the locale's own folder, which shows that the root and the locale
  // were joined on the way to the recognizer.
  EXPECT_NE(errors[0]->localizedDescription.find((root_ / "ru-RU").string()), std::string::npos)
      << errors[0]->localizedDescription;
}

// A process that cannot make the thread for the authorization's answer gets
// it on the calling thread, as the seam allows, and goes on to listen: here,
// with no sound server, to the microphone's error.
TEST(PocketSphinxSpeech, WithoutAThreadForTheAnswerAuthorizationIsAnsweredAllTheSame) {
#ifndef VOICE_INPUT_FAILING_THREAD_SHIM
  GTEST_SKIP() << "no thread-failing shim in this build: the sanitizers' runtime must be the "
                  "first library loaded";
#else
  // The tool's first thread is the authorization's.
  test::Child child({VOICE_INPUT_WITH_TEST_MODEL}, test::Sink::kPipe, nullptr,
                    {"LD_PRELOAD=" VOICE_INPUT_FAILING_THREAD_SHIM,
                     "VOICE_INPUT_TEST_FAILING_THREAD=1",
                     "PULSE_SERVER=unix:/nonexistent/voice-input/native"});
  child.finish();
  test::expectExit(child, exit_status::kFailure);
  EXPECT_EQ(child.output(),
            test::errorLine(error_code::kMicrophone, message::kNoMicrophoneStream) + "\n");
#endif
}

}  // namespace
}  // namespace voice_input::linux_backend
