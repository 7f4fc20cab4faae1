// The model check on the test model, the installed language models, and
// copies of them damaged at test time: each binary format cut by one byte
// (the sizes must be exact), with a count that disagrees with the file or with
// another file, and files that are not regular files at all.
#include "platform/linux/model_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/testing/test_support.h"

namespace voice_input::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The files the tests start from. They stay untouched: damage goes into copies, and the expected
// messages take their numbers from here. The acoustic entry has to be a symbolic link, because
// read_symlink throws on anything else, and here it would do so before the first test runs.
const fs::path kModel = fs::path(VOICE_INPUT_TEST_MODEL_ROOT) / "ru-RU";
// The installed model's folder, where the binary language models are.
const fs::path kInstalled = fs::read_symlink(kModel / "acoustic").parent_path();

// Takes language.lm.bin when the folder has one and the grammar otherwise, so a case that adds a
// binary language model moves the check from the grammar to that model. A text language.lm is not
// looked for here.
std::optional<std::string> check(const fs::path& model) {
  const fs::path binary = model / "language.lm.bin";
  return findModelDamage(model / "acoustic", model / "dictionary.dict",
                         fs::exists(binary) ? binary : model / "grammar.jsgf");
}

// The test model's own files, read once: they never change.
const std::vector<char>& original(const fs::path& file) {
  // Later insertions into a std::map leave its elements where they are, so a reference returned
  // for one file stays valid while others are read.
  static std::map<fs::path, std::vector<char>> read;
  auto& bytes = read[file];
  if (bytes.empty()) bytes = readAll(file);
  return bytes;
}

// Reads from the undamaged original, not from a copy. The offset may fall on any byte, since
// header texts vary in length, so the value is copied out with memcpy instead of read through a
// cast pointer. There is no bounds check: offset + 4 must lie within the file.
std::int32_t int32At(const fs::path& file, std::size_t offset) {
  const std::vector<char>& bytes = original(file);
  std::int32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Where the data of a parameter file starts: after "endhdr" and the
// byte-order mark.
std::size_t dataStart(const fs::path& file) {
  const std::vector<char>& bytes = original(file);
  const std::string_view text(bytes.data(), bytes.size());
  // 7 is the length of the searched text and 4 that of the mark. In a file from writeParameters
  // the text is found at 15, so the data start at 15 + 7 + 4 = 26. The text must be there, as
  // nothing handles a failed search.
  return text.find("endhdr\n") + 7 + 4;
}

// Where the definition's counts start: after the magic, the version, and the
// format description.
std::size_t definitionCounts(const fs::path& mdef) {
  // The magic, the version and the description's length take 4 bytes each, which makes 12. The
  // length is the word at offset 8, and the counts follow that many bytes of description.
  return 12 + static_cast<std::size_t>(int32At(mdef, 8));
}

// A parameter file with `dimensions` and as many zeros as they describe.
void writeParameters(const fs::path& file, const std::vector<std::int32_t>& dimensions) {
  // Builds the text, the mark, the dimensions, their product and then the values. For {1, 39, 39}
  // the product is 1521, so there are 1 + 3 + 1 + 1521 = 1526 words, and the file has 22 + 6104 =
  // 6126 bytes. The product must fit in 32 bits.
  std::vector<char> bytes;
  const std::string header = "s3\nversion 1.0\nendhdr\n";
  bytes.insert(bytes.end(), header.begin(), header.end());
  std::int32_t values = 1;
  for (const std::int32_t d : dimensions) values *= d;
  // The mark is stored as a native word like the numbers after it, so all of them share this
  // machine's byte order.
  std::vector<std::int32_t> words{0x11223344};
  words.insert(words.end(), dimensions.begin(), dimensions.end());
  words.push_back(values);
  // The words that resize adds are zero, and these are the values themselves.
  words.resize(words.size() + static_cast<std::size_t>(values));
  const auto* raw = reinterpret_cast<const char*>(words.data());
  bytes.insert(bytes.end(), raw, raw + words.size() * sizeof(std::int32_t));
  writeAll(file, bytes);
}

// The `index`th of mdef's counts (0: base phones, 1: phones, 4: senones,
// 6: senone sequences, 8: context tree nodes), by its offset.
std::size_t counts(const fs::path& mdef, std::size_t index) {
  // The counts are 4-byte words, so index 6 lies 24 bytes in, the place some cases below write out
  // as 6 * 4.
  return definitionCounts(mdef) + 4 * index;
}

void appendTo(const fs::path& file, const std::string& text) {
  std::vector<char> bytes = readAll(file);
  bytes.insert(bytes.end(), text.begin(), text.end());
  writeAll(file, bytes);
}

// Takes the full size, not the size after the cut, and fits a file that lost exactly one byte:
// 6126 gives "has 6125 bytes" and "at least 6126".
std::string cutMessage(const std::string& name, std::uintmax_t size) {
  return name + " is cut short: the file has " + std::to_string(size - 1) +
         " bytes, its header describes at least " + std::to_string(size);
}

// The process id keeps test programs that run at the same time apart. Within one process the path
// is the same on every call, so two copies must not be in use at once.
fs::path copyFolder() {
  return fs::temp_directory_path() / ("voice-input-model-check-" + std::to_string(::getpid()));
}

// The counterpart of the damage cases: were the undamaged files refused, a refusal there would
// prove nothing about the damage.
TEST(ModelCheck, AcceptsTheTestModelAndTheInstalledLanguageModels) {
  EXPECT_EQ(check(kModel), std::nullopt);
  // These models lie outside the test model's folder, where check() would not find them, so they
  // are passed by path.
  for (const char* name : {"en-us.lm.bin", "en-us-phone.lm.bin"}) {
    EXPECT_EQ(findModelDamage(kModel / "acoustic", kModel / "dictionary.dict", kInstalled / name),
              std::nullopt)
        << name;
  }
  // The two formats the test model lacks, with the dimensions that fit it.
  const ModelCopy model(kModel, copyFolder());
  // 5126 is mdef's number of senones. The damage case below writes the same shape with 5125 and
  // must be refused, so the two together pin the exact match.
  writeParameters(model / "acoustic/mixture_weights", {5126, 3, 128});
  writeParameters(model / "acoustic/feature_transform", {1, 39, 39});
  EXPECT_EQ(check(model.dir()), std::nullopt);
}

// Each case damages a fresh copy in one way and gives the start of the message expected for it.
// Those texts are built with the table, from the undamaged files, before the first copy is made.
TEST(ModelCheck, NamesTheFileAndWhatIsWrongWithIt) {
  const auto size = [](const fs::path& file) { return fs::file_size(file); };
  const fs::path mdef = kModel / "acoustic/mdef";
  const fs::path means = kModel / "acoustic/means";
  const fs::path sendump = kModel / "acoustic/sendump";
  const fs::path matrices = kModel / "acoustic/transition_matrices";
  const fs::path languageModel = kInstalled / "en-us-phone.lm.bin";
  // Has to run before the damage it is used for, because the test model has no binary language
  // model of its own. Once the file is in the copy, check() picks it over the grammar.
  const auto withLanguageModel = [&](const ModelCopy& m) {
    fs::copy_file(languageModel, m / "language.lm.bin");
    return m / "language.lm.bin";
  };
  const struct {
    const char* name;
    std::function<void(const ModelCopy&)> damage;
    std::string says;
  } cases[] = {
      {"mdef a byte short", [](const ModelCopy& m) { cutShort(m / "acoustic/mdef", 1); },
       cutMessage("acoustic/mdef", size(mdef))},
      {"mdef without its magic", [](const ModelCopy& m) { patch32(m / "acoustic/mdef", 0, 0); },
       "acoustic/mdef has a damaged header: it does not begin with BMDF"},
      {"mdef with a senone sequence more than it holds",
       [&](const ModelCopy& m) {
         // Count 6 is the number of senone sequences. It goes up by one while the ids stay as they
         // were, so n sequences' worth of ids, 3n, now stand against n + 1 sequences.
         const std::size_t at = definitionCounts(mdef) + 6 * 4;
         patch32(m / "acoustic/mdef", at, int32At(mdef, at) + 1);
       },
       "acoustic/mdef has a damaged header: " +
           std::to_string(int32At(mdef, definitionCounts(mdef) + 24) * 3) + " senone ids for " +
           std::to_string(int32At(mdef, definitionCounts(mdef) + 24) + 1) +
           " sequences of 3 states"},
      {"means a byte short", [](const ModelCopy& m) { cutShort(m / "acoustic/means", 1); },
       cutMessage("acoustic/means", size(means))},
      {"means with a value more than its dimensions",
       [&](const ModelCopy& m) {
         // The word 24 bytes past the mark is the count of values. 42 x 128 x 39 is 209664, so the
         // patched header claims 209665.
         const std::size_t at = dataStart(means) + 6 * 4;
         patch32(m / "acoustic/means", at, int32At(means, at) + 1);
       },
       "acoustic/means has a damaged header: " +
           std::to_string(int32At(means, dataStart(means) + 24) + 1) + " values for 42 x 128 x 39"},
      {"variances cut within their header",
       [](const ModelCopy& m) { cutTo(m / "acoustic/variances", 20); },
       "acoustic/variances is cut short: its header never ends"},
      {"variances without the byte-order mark",
       [&](const ModelCopy& m) { patch32(m / "acoustic/variances", dataStart(means) - 4, 0); },
       "acoustic/variances has a damaged header: no byte-order mark after the text"},
      {"sendump a byte short", [](const ModelCopy& m) { cutShort(m / "acoustic/sendump", 1); },
       cutMessage("acoustic/sendump", size(sendump))},
      {"sendump with a string longer than the library's buffer",
       [](const ModelCopy& m) { patch32(m / "acoustic/sendump", 4 + 30, 5000); },
       "acoustic/sendump has a damaged header: a string of 5000 bytes"},
      {"sendump with a column fewer than the senones",
       [](const ModelCopy& m) {
         // The rows and columns, after the strings.
         const std::vector<char> bytes = readAll(m / "acoustic/sendump");
         // The strings before the shape vary in length, so its place is found by searching for
         // both numbers as eight raw bytes. Adding 4 to the match skips the rows and lands on the
         // columns.
         const std::int32_t shape[] = {128, 5126};
         const char* raw = reinterpret_cast<const char*>(shape);
         const auto at = std::search(bytes.begin(), bytes.end(), raw, raw + sizeof shape);
         patch32(m / "acoustic/sendump", static_cast<std::size_t>(at - bytes.begin()) + 4, 5125);
       },
       "acoustic/sendump does not fit mdef: 5125 columns, mdef has 5126"},
      {"transition_matrices a byte short",
       [](const ModelCopy& m) { cutShort(m / "acoustic/transition_matrices", 1); },
       cutMessage("acoustic/transition_matrices", size(matrices))},
      {"transition_matrices for fewer matrices than the phones use",
       [&](const ModelCopy& m) {
         // The header holds the number of matrices, two more dimensions and, 12 bytes in, the
         // count of values. Both ends are changed, 42 to 41 and 504 to 41 x 3 x 4 = 492, so that
         // the header agrees with itself and the mismatch with mdef is what gets reported.
         const std::size_t at = dataStart(matrices);
         patch32(m / "acoustic/transition_matrices", at, 41);
         patch32(m / "acoustic/transition_matrices", at + 12, 41 * 3 * 4);
       },
       "acoustic/transition_matrices does not fit mdef: 41 matrices, mdef has 42"},
      {"mixture_weights for other senones",
       [](const ModelCopy& m) {
         // The file is well formed by itself, so only the comparison with mdef can refuse it.
         writeParameters(m / "acoustic/mixture_weights", {5125, 3, 128});
       },
       "acoustic/mixture_weights does not fit mdef: 5125 senones, mdef has 5126"},
      {"feature_transform a byte short",
       [](const ModelCopy& m) {
         // The test model has no such file, so a whole one is written first and then cut.
         writeParameters(m / "acoustic/feature_transform", {1, 39, 39});
         cutShort(m / "acoustic/feature_transform", 1);
       },
       // 22 bytes of text, the mark, four counts, 39 x 39 values.
       cutMessage("acoustic/feature_transform", 22 + 4 + 4 * 4 + 4 * 39 * 39)},
      {"a language model a byte short",
       [&](const ModelCopy& m) { cutShort(withLanguageModel(m), 1); },
       cutMessage("language.lm.bin", size(languageModel))},
      {"a language model of order 9",
       [&](const ModelCopy& m) {
         const fs::path file = withLanguageModel(m);
         std::vector<char> bytes = readAll(file);
         // The order is a single byte of the header, so it is set in the bytes and not with
         // patch32, which would overwrite its neighbours too.
         bytes.at(19) = 9;
         writeAll(file, bytes);
       },
       "language.lm.bin has a damaged header: order 9"},
      {"a language model with a word fewer than it counts",
       [&](const ModelCopy& m) {
         const fs::path file = withLanguageModel(m);
         std::vector<char> bytes = readAll(file);
         // The last byte of the file closes the last word of the list. Overwriting it keeps the
         // size right but leaves that word without an end, so 42 of the 43 words are found.
         bytes.back() = 'x';
         writeAll(file, bytes);
       },
       "language.lm.bin is damaged: its word list holds 42 words, its header counts 43"},
      {"mdef with a phone's senone sequence past the last",
       [&](const ModelCopy& m) {
         // Skips the context tree, 8 bytes a node, to reach phone 0, whose first word is its
         // senone sequence. Sequences are numbered from 0, so the count itself is the first number
         // past the last.
         const std::size_t at = mdefTables(original(mdef)) + 8 * int32At(mdef, counts(mdef, 8));
         patch32(m / "acoustic/mdef", at, int32At(mdef, counts(mdef, 6)));
       },
       "acoustic/mdef has a damaged table: phone 0 has senone sequence " +
           std::to_string(int32At(mdef, counts(mdef, 6))) + " of " +
           std::to_string(int32At(mdef, counts(mdef, 6)))},
      {"mdef with a context node's children past the tree",
       [&](const ModelCopy& m) {
         // The second word of node 0 says where its children are, and the number of nodes is the
         // first index outside the tree. The expected text stops before the numbers, as the
         // comparison covers only its own length.
         patch32(m / "acoustic/mdef", mdefTables(original(mdef)) + 4,
                 int32At(mdef, counts(mdef, 8)));
       },
       "acoustic/mdef has a damaged table: context node 0 has children "},
      {"mdef with a senone id past the last",
       [&](const ModelCopy& m) {
         // The ids come after the tree nodes of 8 bytes, the phones of 12 and one more word. They
         // are 16 bits wide, so id 10 is 20 bytes further on. Valid ids run from 0 to 5125, and
         // 5126 still fits in 16 bits. patch32 would change id 11 as well.
         const std::size_t ids = mdefTables(original(mdef)) + 8 * int32At(mdef, counts(mdef, 8)) +
                                 12 * int32At(mdef, counts(mdef, 1)) + 4;
         std::vector<char> bytes = readAll(m / "acoustic/mdef");
         const auto senones = static_cast<std::int16_t>(int32At(mdef, counts(mdef, 4)));
         std::memcpy(bytes.data() + ids + 2 * 10, &senones, sizeof senones);
         writeAll(m / "acoustic/mdef", bytes);
       },
       "acoustic/mdef has a damaged table: senone id 10 is " +
           std::to_string(int32At(mdef, counts(mdef, 4))) + " of "},
      {"feat.params with no cepstra",
       [](const ModelCopy& m) { appendTo(m / "acoustic/feat.params", "-ncep 0\n"); },
       "acoustic/feat.params has a setting the decoder does not take: -ncep '0', out of its range "
       "(1 to 256)"},
      {"feat.params naming a transform file",
       [](const ModelCopy& m) { appendTo(m / "acoustic/feat.params", "-lda /etc/passwd\n"); },
       "acoustic/feat.params has a setting the decoder does not take: -lda (not a feature setting "
       "it knows)"},
      {"feat.params with subvectors past the feature",
       [](const ModelCopy& m) { appendTo(m / "acoustic/feat.params", "-svspec 0-12/13-39\n"); },
       "acoustic/feat.params has a setting the decoder does not take: -svspec '0-12/13-39', not "
       "subvectors of a feature of 39 values"},
      {"feat.params with filters above half the sampling rate",
       [](const ModelCopy& m) { appendTo(m / "acoustic/feat.params", "-samprate 8000\n"); },
       "acoustic/feat.params has filters from 130.000000 to 6800.000000 Hz"},
      {"a FIFO as the dictionary",
       [](const ModelCopy& m) { replaceWithFifo(m / "dictionary.dict"); },
       "dictionary.dict is not a regular file: it is a FIFO"},
      {"a dictionary that reads without end",
       [](const ModelCopy& m) { replaceWithLink(m / "dictionary.dict", "/proc/self/status"); },
       "dictionary.dict does not end at its size: it reads on past its 0 bytes"},
      {"a FIFO as the acoustic folder",
       [](const ModelCopy& m) {
         // mkfifo fails on a name that exists, so the folder has to go first.
         fs::remove_all(m / "acoustic");
         ::mkfifo((m / "acoustic").c_str(), 0600);
       },
       "acoustic is not a folder: it is a FIFO"},
      {"a folder as noisedict",
       [](const ModelCopy& m) {
         fs::remove(m / "acoustic/noisedict");
         fs::create_directory(m / "acoustic/noisedict");
       },
       "acoustic/noisedict is not a regular file: it is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each round keeps one case's damage out of the next. It is gone before the
    // following round builds its own at the same path.
    const ModelCopy model(kModel, copyFolder());
    c.damage(model);
    // The folder as the decoder opens it, and the files as given, agree.
    const auto damage = check(model.dir());
    // Stops the whole test here, because the next line reads the message and there would be none.
    ASSERT_TRUE(damage) << "none found";
    EXPECT_EQ(damage->substr(0, c.says.size()), c.says);
    // The whole text must be equal, not just its start, so CheckedModel also has to choose the
    // same language file as check() did.
    EXPECT_EQ(CheckedModel(model.dir()).damage(), damage);
  }
}

// A short read ends the loop, so a file whose size is a multiple of 4096 takes one more read,
// which returns nothing: 8192 bytes take three.
std::string readStream(std::FILE* stream) {
  std::string bytes;
  std::array<char, 4096> buffer{};
  // As the library reads: until a read comes back short.
  for (std::size_t n = buffer.size(); n == buffer.size();) {
    n = std::fread(buffer.data(), 1, buffer.size(), stream);
    bytes.append(buffer.data(), n);
  }
  return bytes;
}

// What the library reads through a checked model: the files as they were
// checked, whatever was renamed into their place or took the folder's place
// since; a file changed in place is reported, never read past the size it
// had; and nothing that was not checked.
TEST(CheckedModel, TheLibraryReadsTheFilesAsTheyWereChecked) {
  const ModelCopy model(kModel, copyFolder());
  // Lies beside the copy, not inside it, so it is removed separately at the end. It is also
  // removed before use, since a folder left by an earlier process with the same id would make the
  // rename fail.
  const fs::path moved = copyFolder().string() + "-moved";
  fs::remove_all(moved);
  // The expected contents are taken now, before the paths start to lead to other files.
  const std::vector<char> mdef = readAll(model / "acoustic/mdef");
  const std::vector<char> dictionary = readAll(model / "dictionary.dict");
  const std::vector<char> noise = readAll(model / "acoustic/noisedict");
  // Declared before the checked model, whose callback refers to it, so that it is destroyed after
  // that model.
  std::vector<std::string> changes;
  const CheckedModel checked(model.dir(),
                             [&](const std::string& what) { changes.push_back(what); });
  ASSERT_EQ(checked.damage(), std::nullopt);
  const auto open = [&](const fs::path& path) { return checked.open(path.c_str(), "rb"); };
  const auto asString = [](const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };

  // Half an mdef renamed into place, the means cut and noisedict grown in
  // place, and then the whole folder moved away and another put there.
  writeAll(model / "acoustic/mdef.new", std::vector<char>(mdef.begin(), mdef.begin() + 100));
  // A rename gives the name to another file and leaves the old one as it was for whoever holds it
  // open. The cut and the growth below change the checked files themselves, which is why those two
  // are reported and this is not.
  fs::rename(model / "acoustic/mdef.new", model / "acoustic/mdef");
  cutTo(model / "acoustic/means", 1000);
  appendTo(model / "acoustic/noisedict", "more words\n");
  // Comes after the changes above, because from here on the model's paths lead to the new folder,
  // with its empty acoustic/ and a dictionary of one byte. Anything opened by path from there
  // would fail or read 'x'.
  fs::rename(model.dir(), moved);
  fs::create_directories(model / "acoustic");
  writeAll(model / "dictionary.dict", {'x'});

  std::FILE* stream = open(checked.files().acoustic / "mdef");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(readStream(stream), asString(mdef));
  // Seeking as the library does to measure a file.
  ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(stream), static_cast<long>(mdef.size()));
  std::fclose(stream);
  stream = open(checked.files().dictionary);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(readStream(stream), asString(dictionary));
  std::fclose(stream);
  // Asked before noisedict and means are opened, as these add their reports. Files replaced by
  // name and the moved folder must not count as changes.
  EXPECT_TRUE(changes.empty());

  stream = open(checked.files().acoustic / "noisedict");
  ASSERT_NE(stream, nullptr);
  // The file is now 11 bytes longer, and the stream must still end at the old size.
  EXPECT_EQ(readStream(stream), asString(noise)) << "read past the size it was checked at";
  std::fclose(stream);
  stream = open(checked.files().acoustic / "means");
  ASSERT_NE(stream, nullptr);
  // The read asks for more than the 1000 bytes left and must yield nothing at all, not those 1000
  // as if they were the file.
  EXPECT_EQ(readStream(stream).size(), 0U) << "the first read is past what is left";
  std::fclose(stream);
  // One report for each file, in the order they were read. The size of means comes from the test
  // model because the copy has been cut.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "acoustic/noisedict changed while it was read: it grew past its " +
                             std::to_string(noise.size()) + " bytes",
                         "acoustic/means changed while it was read: it was cut to 1000 of its " +
                             std::to_string(fs::file_size(kModel / "acoustic/means")) + " bytes"}));

  // Nothing else: not a file the check did not open, not for writing.
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, const char*>>{
           {checked.files().acoustic / "README", "rb"},
           {checked.files().acoustic / "mixture_weights", "rb"},
           {checked.files().dictionary, "w"}}) {
    SCOPED_TRACE(path.string() + " " + mode);
    // Cleared because a call that fails without setting errno would otherwise leave an older value
    // to be compared.
    errno = 0;
    EXPECT_EQ(checked.open(path.c_str(), mode), nullptr);
    // The dictionary was checked and can be read, so its refusal comes from the mode alone, and it
    // is reported in the same way as a file that is not there.
    EXPECT_EQ(errno, ENOENT);
  }
  fs::remove_all(moved);
}

// The files a model folder gives the decoder: the first language file of the
// three kinds that is there, whatever it is (the load refuses one that is
// not a regular file, and says so), and the grammar's name when none is, so
// that the load's error names what is missing.
TEST(ModelFiles, TheFirstLanguageFileInOrderIsTheOneLoaded) {
  // A name ending in a slash is created as a folder. The last case shows that isGrammar does not
  // mean there is a grammar: with no language file it is true while complete is false.
  const struct {
    const char* name;
    std::vector<const char*> files;  // besides acoustic/ and dictionary.dict
    const char* language;
    bool isGrammar;
    bool complete;
  } cases[] = {
      {"all three",
       {"language.lm.bin", "language.lm", "grammar.jsgf"},
       "language.lm.bin",
       false,
       true},
      {"a text model and a grammar", {"language.lm", "grammar.jsgf"}, "language.lm", false, true},
      {"a grammar", {"grammar.jsgf"}, "grammar.jsgf", true, true},
      {"a folder named as a binary model",
       {"language.lm.bin/", "grammar.jsgf"},
       "language.lm.bin",
       false,
       true},
      {"none", {}, "grammar.jsgf", true, false},
  };
  const fs::path dir = copyFolder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the files of the first case would stay, and language.lm.bin would be chosen in
    // all the later ones.
    fs::remove_all(dir);
    fs::create_directories(dir / "acoustic");
    // One byte is enough, since findModelFiles is expected to call the folder complete without
    // judging what the files contain.
    writeAll(dir / "dictionary.dict", {'x'});
    for (const std::string file : c.files) {
      if (file.back() == '/') {
        fs::create_directories(dir / file);
      } else {
        writeAll(dir / file, {'x'});
      }
    }
    const ModelFiles files = findModelFiles(dir);
    EXPECT_EQ(files.acoustic, dir / "acoustic");
    EXPECT_EQ(files.dictionary, dir / "dictionary.dict");
    EXPECT_EQ(files.language, dir / c.language);
    EXPECT_EQ(files.isGrammar, c.isGrammar);
    EXPECT_EQ(files.complete, c.complete);
  }
  // No ModelCopy owns the folder in this test, so the last case's files are removed here.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace voice_input::linux_backend
