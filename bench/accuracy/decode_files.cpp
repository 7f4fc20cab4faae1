// Decodes whole 16 kHz mono 16-bit WAV files the way the tool's Linux decoder
// does (20 ms pieces, a hypothesis read after each, an utterance closed when
// the library's detector leaves speech, the texts of the closed utterances
// joined), with the search flags given, and times it.
//
//   decode_files [--fresh] [-flag value ...] < list-of-wav-paths
//
// One JSON line per file on stdout: the text, the audio's length, the CPU the
// decoding took (this thread, from the first piece to the last text), and the
// CPU and wall time of the last close alone (end of utterance and its text),
// which is what a user waits for after the audio ends.
//
// Each file starts from the state a freshly loaded model has, as each
// listening session of the tool does: the stream is restarted and the live
// cepstral mean put back to the model's initial one. `--fresh` loads the model
// again for every file instead, to check that the reset is faithful.
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us";
constexpr std::size_t kPieceSamples = 320;

double clockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The samples of a canonical or chunked RIFF WAV, 16-bit PCM, one channel.
bool readWav(const std::string& path, std::vector<int16_t>& samples, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open";
    return false;
  }
  char riff[12];
  if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    error = "not a RIFF WAVE file";
    return false;
  }
  bool formatSeen = false;
  for (;;) {
    char header[8];
    if (!in.read(header, 8)) {
      error = "no data chunk";
      return false;
    }
    uint32_t size = 0;
    std::memcpy(&size, header + 4, 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      std::vector<char> fmt(size);
      if (size < 16 || !in.read(fmt.data(), size)) {
        error = "short fmt chunk";
        return false;
      }
      uint16_t format = 0, channels = 0, bits = 0;
      uint32_t rate = 0;
      std::memcpy(&format, fmt.data(), 2);
      std::memcpy(&channels, fmt.data() + 2, 2);
      std::memcpy(&rate, fmt.data() + 4, 4);
      std::memcpy(&bits, fmt.data() + 14, 2);
      // WAVE_FORMAT_EXTENSIBLE carries PCM too.
      if ((format != 1 && format != 0xFFFE) || channels != 1 || bits != 16 || rate != 16000) {
        error = "not 16 kHz mono 16-bit PCM";
        return false;
      }
      formatSeen = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!formatSeen) {
        error = "data before fmt";
        return false;
      }
      samples.resize(size / 2);
      in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
      samples.resize(static_cast<std::size_t>(in.gcount()) / 2);
      return true;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

ps_decoder_t* load(const std::vector<std::string>& flags) {
  static const std::string hmm = std::string(kModel) + "/en-us";
  static const std::string lm = std::string(kModel) + "/en-us.lm.bin";
  static const std::string dict = std::string(kModel) + "/cmudict-en-us.dict";
  std::vector<const char*> argv = {"-hmm", hmm.c_str(), "-lm",    lm.c_str(),
                                   "-dict", dict.c_str(), "-logfn", "/dev/null"};
  for (const std::string& f : flags) argv.push_back(f.c_str());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                                    const_cast<char**>(argv.data()), TRUE);
  if (config == nullptr) return nullptr;
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  return decoder;
}

struct CmnState {
  std::vector<mfcc_t> mean, sum;
  int32 nframe = 0;
};

CmnState saveCmn(ps_decoder_t* decoder) {
  cmn_t* cmn = ps_get_feat(decoder)->cmn_struct;
  CmnState s;
  if (cmn == nullptr) return s;
  s.mean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  s.sum.assign(cmn->sum, cmn->sum + cmn->veclen);
  s.nframe = cmn->nframe;
  return s;
}

void restoreCmn(ps_decoder_t* decoder, const CmnState& s) {
  cmn_t* cmn = ps_get_feat(decoder)->cmn_struct;
  if (cmn == nullptr || s.mean.empty()) return;
  std::copy(s.mean.begin(), s.mean.end(), cmn->cmn_mean);
  std::copy(s.sum.begin(), s.sum.end(), cmn->sum);
  cmn->nframe = s.nframe;
}

struct Result {
  std::string text;
  double cpu = 0, finalCpu = 0, finalWall = 0;
  int utterances = 0;
};

bool decodeFile(ps_decoder_t* decoder, const std::vector<int16_t>& pcm, Result& r) {
  std::vector<std::string> closed;
  std::string current;
  bool inSpeech = false;
  const double began = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
  ps_start_stream(decoder);
  if (ps_start_utt(decoder) < 0) return false;
  auto close = [&](bool next) {
    const double cpu0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double wall0 = clockSeconds(CLOCK_MONOTONIC);
    if (ps_end_utt(decoder) < 0) return false;
    if (const char* refined = ps_get_hyp(decoder, nullptr); refined && *refined) current = refined;
    r.finalCpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    r.finalWall = clockSeconds(CLOCK_MONOTONIC) - wall0;
    ++r.utterances;
    if (!current.empty()) closed.push_back(current);
    current.clear();
    return !next || ps_start_utt(decoder) >= 0;
  };
  for (std::size_t offset = 0; offset < pcm.size(); offset += kPieceSamples) {
    const std::size_t n = std::min(kPieceSamples, pcm.size() - offset);
    if (ps_process_raw(decoder, pcm.data() + offset, n, FALSE, FALSE) < 0) return false;
    if (const char* h = ps_get_hyp(decoder, nullptr); h && *h) current = h;
    const bool now = ps_get_in_speech(decoder) != 0;
    if (inSpeech && !now && !close(true)) return false;
    inSpeech = now;
  }
  if (!close(false)) return false;
  r.cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - began;
  for (const std::string& words : closed) {
    if (!r.text.empty()) r.text += ' ';
    r.text += words;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool fresh = false;
  std::vector<std::string> flags;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh") == 0) {
      fresh = true;
    } else {
      flags.emplace_back(argv[i]);
    }
  }
  ps_decoder_t* decoder = load(flags);
  if (decoder == nullptr) {
    std::cerr << "decode_files: the model or a flag was refused\n";
    return 2;
  }
  const CmnState initial = saveCmn(decoder);
  std::string path;
  bool first = true;
  while (std::getline(std::cin, path)) {
    if (path.empty()) continue;
    std::vector<int16_t> pcm;
    std::string error;
    if (!readWav(path, pcm, error)) {
      std::cerr << "decode_files: " << path << ": " << error << "\n";
      return 1;
    }
    if (fresh && !first) {
      ps_free(decoder);
      decoder = load(flags);
    } else {
      restoreCmn(decoder, initial);
    }
    first = false;
    Result r;
    if (!decodeFile(decoder, pcm, r)) {
      std::cerr << "decode_files: " << path << ": decoding failed\n";
      return 1;
    }
    std::printf(
        "{\"file\":%s,\"text\":%s,\"audio_s\":%.4f,\"cpu_s\":%.6f,\"final_cpu_s\":%.6f,"
        "\"final_wall_s\":%.6f,\"utterances\":%d}\n",
        jsonString(path).c_str(), jsonString(r.text).c_str(), static_cast<double>(pcm.size()) / 16000.0,
        r.cpu, r.finalCpu, r.finalWall, r.utterances);
    std::fflush(stdout);
  }
  ps_free(decoder);
  return 0;
}
