// Synthesises the four cue sounds and writes them as WAV files in a C++ source of byte arrays
// (run at build time): 48 kHz mono 16-bit, a filler chunk that puts the samples at byte 4,096,
// each cue with its exact length and peak sample.
//
//   velmorin_make_cues OUTPUT.cpp

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48'000.0;
constexpr double kPi = 3.14159265358979323846;

// One row of the table below. The name becomes part of a C++ identifier in the output, so it must
// be usable in one; peak must fit a signed 16-bit sample, because quantise casts to that type
// without clamping.
struct Cue {
  const char* name;
  std::size_t samples;
  int peak;
  std::vector<double> (*make)(std::size_t);
};

double seconds(std::size_t i) { return static_cast<double>(i) / kRate; }

// A raised-cosine fade from 0 to 1 over `width` seconds.
double fade_in(double t, double width) {
  if (t <= 0.0) return 0.0;
  if (t >= width) return 1.0;
  return 0.5 - 0.5 * std::cos(kPi * t / width);
}

// A bell-like tone: quick attack, exponential decay, a short fade to exact silence at `end`.
void add_tone(std::vector<double>& out, double freq, double start, double end, double amp,
              double decay) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = seconds(i) - start;
    double left = end - seconds(i);
    // Samples outside the tone's span are left as they are, so several tones can share one buffer.
    // A start of 0.020 s skips samples 0 to 959.
    if (t < 0.0 || left <= 0.0) continue;
    // The closing fade runs on the time left, so the tone reaches zero at end however much the
    // decay has left over; a plain cut there would click.
    double env = fade_in(t, 0.004) * std::exp(-t / decay) * fade_in(left, 0.008);
    double phase = 2.0 * kPi * freq * t;
    out[i] += amp * env * (std::sin(phase) + 0.18 * std::sin(2.0 * phase) + 0.05 * std::sin(3.0 * phase));
  }
}

std::vector<double> make_start(std::size_t n) {
  std::vector<double> out(n, 0.0);
  add_tone(out, 660.0, 0.020, 0.070, 0.55, 0.030);
  add_tone(out, 990.0, 0.100, 0.160, 1.00, 0.025);
  return out;
}

std::vector<double> make_stop(std::size_t n) {
  std::vector<double> out(n, 0.0);
  add_tone(out, 990.0, 0.020, 0.070, 0.55, 0.030);
  add_tone(out, 620.0, 0.100, 0.160, 1.00, 0.025);
  return out;
}

std::vector<double> make_discard(std::size_t n) {
  std::vector<double> out(n, 0.0);
  add_tone(out, 550.0, 0.000, 0.040, 1.00, 0.018);
  add_tone(out, 390.0, 0.060, 0.130, 0.85, 0.020);
  return out;
}

// A low buzz: a band-limited saw whose pitch sinks from 130 Hz to 110 Hz, decaying away.
std::vector<double> make_error(std::size_t n) {
  std::vector<double> out(n, 0.0);
  const double start = 0.020, end = 0.105;
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = seconds(i) - start;
    double left = end - seconds(i);
    if (t < 0.0 || left <= 0.0) continue;
    double freq = 130.0 - 20.0 * std::min(1.0, t / (end - start));
    // The phase is summed step by step because the pitch moves: 2 pi f t with a changing f would
    // bend the pitch further than intended. Halfway through, at t = 0.0425 s, freq is 120 Hz.
    phase += 2.0 * kPi * freq / kRate;
    double v = 0.0;
    for (int k = 1; k <= 10; ++k) v += std::sin(k * phase) / k;
    double env = fade_in(t, 0.005) * std::exp(-t / 0.030) * fade_in(left, 0.010);
    out[i] = env * v;
  }
  return out;
}

// The generated tables follow this order, so a cue's row is its index in kCueData and kCueSize.
// main declares both with four entries; a fifth row here needs those counts changed too.
const Cue kCues[] = {
    {"start", 11'957, 29'196, make_start},
    {"stop", 12'025, 29'196, make_stop},
    {"discard", 12'538, 8'743, make_discard},
    {"error", 8'593, 29'250, make_error},
};

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  // Lowest byte first, as RIFF wants: 48,000 is 0xBB80 and comes out as 80 BB 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

// Scaled so that the loudest sample is exactly the cue's peak.
std::vector<std::int16_t> quantise(const std::vector<double>& x, int peak) {
  double loudest = 0.0;
  for (double v : x) loudest = std::max(loudest, std::fabs(v));
  std::vector<std::int16_t> out(x.size(), 0);
  // An all-silent input stays silent; without this return the next line would divide by zero.
  if (loudest == 0.0) return out;
  // With a loudest value of 2.0 and a peak of 29,196 the scale is 14,598, so -2.0 becomes -29,196.
  double scale = peak / loudest;
  for (std::size_t i = 0; i < x.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(x[i] * scale));
  return out;
}

std::vector<std::uint8_t> wav(const std::vector<std::int16_t>& samples) {
  // Places the samples: 12 bytes of RIFF header, 24 of fmt chunk, 8 of filler header, 4,044 of
  // filler and 8 of data header make 4,096.
  constexpr std::uint32_t kFiller = 4'044;
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> b;
  put_tag(b, "RIFF");
  // RIFF sizes leave out the tag and the size field themselves. For 11,957 samples data is 23,914,
  // this field 28,002 and the whole file 28,010 bytes.
  put32(b, 4 + (8 + 16) + (8 + kFiller) + (8 + data));
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put32(b, 16);
  put16(b, 1);       // PCM
  put16(b, 1);       // mono
  put32(b, 48'000);  // rate
  put32(b, 96'000);  // bytes per second
  put16(b, 2);       // block align
  put16(b, 16);      // bits
  put_tag(b, "FLLR");
  put32(b, kFiller);
  b.resize(b.size() + kFiller, 0);
  put_tag(b, "data");
  put32(b, data);
  for (auto s : samples) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmorin_make_cues OUTPUT.cpp\n");
    return 2;
  }
  std::string text =
      "// Made at build time by velmorin_make_cues: the four cue sounds as WAV files.\n"
      "#include <cstddef>\n#include <cstdint>\n\nnamespace velmorin::sounds::detail {\n\n";
  // A const at namespace scope is local to its file unless declared extern, so the word is needed
  // for other sources to link to the table.
  std::string table = "extern const std::uint8_t* const kCueData[4] = {";
  std::string sizes = "extern const std::size_t kCueSize[4] = {";
  for (const auto& cue : kCues) {
    auto bytes = wav(quantise(cue.make(cue.samples), cue.peak));
    text += "static const std::uint8_t k_" + std::string(cue.name) + "[" + std::to_string(bytes.size()) + "] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 24 == 0) text += "\n";
      text += std::to_string(bytes[i]) + ",";
    }
    text += "\n};\n\n";
    table += "k_" + std::string(cue.name) + ", ";
    sizes += std::to_string(bytes.size()) + ", ";
  }
  text += table + "};\n" + sizes + "};\n\n}  // namespace velmorin::sounds::detail\n";

  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    // The inner block closes the stream before the rename, and the output path itself is touched
    // only by that rename.
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) {
      std::fprintf(stderr, "velmorin_make_cues: could not write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "velmorin_make_cues: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
