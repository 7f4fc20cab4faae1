// The property list the macOS executable carries for the permission prompts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string readPlist() {
  std::ifstream in(VOICE_INPUT_SOURCE_DIR "/platform/Info.plist");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InfoPlist, HoldsExactlyTheFourKeysTheSystemPromptsNeed) {
  const std::string plist = readPlist();
  ASSERT_FALSE(plist.empty());
  EXPECT_EQ(plist.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0U);
  EXPECT_NE(plist.find("<plist version=\"1.0\">"), std::string::npos);

  // Every entry of the one dict must be a key followed by a string.
  const std::regex entry(R"(<key>([^<]*)</key>\s*<string>([^<]*)</string>)");
  std::map<std::string, std::string> values;
  for (auto it = std::sregex_iterator(plist.begin(), plist.end(), entry);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(values.emplace((*it)[1], (*it)[2]).second) << "duplicate key " << (*it)[1];
  }
  std::size_t keys = 0;
  for (auto pos = plist.find("<key>"); pos != std::string::npos;
       pos = plist.find("<key>", pos + 1)) {
    ++keys;
  }
  EXPECT_EQ(keys, values.size()) << "a key whose value is not a string";
  EXPECT_EQ(plist.find("<dict>"), plist.rfind("<dict>")) << "one dict only";

  ASSERT_EQ(values.size(), 4U);
  EXPECT_TRUE(std::regex_match(values["CFBundleIdentifier"],
                               std::regex(R"([a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*){2,})")))
      << values["CFBundleIdentifier"];
  EXPECT_EQ(values["CFBundleName"], "Orvane Beta Voice Input");
  EXPECT_EQ(values["NSMicrophoneUsageDescription"],
            "Orvane uses the microphone only after voice input is enabled.");
  EXPECT_EQ(values["NSSpeechRecognitionUsageDescription"],
            "Orvane transcribes speech only after voice input is enabled.");
}

}  // namespace
