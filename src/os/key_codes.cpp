#include <algorithm>
#include <array>
#include <utility>

#include "keys/keys.hpp"
#include "os/key_tap.hpp"

namespace velmorin::os {

namespace {

// X key code (evdev numbering: the Linux input code plus 8) -> macOS virtual key code, for
// every key that the macOS codes name. Keys of PC keyboards sit where the system places them
// on such keyboards: Insert is Help, Num Lock is the keypad's Clear, the Windows keys are
// Command, the key beside left Shift on ISO keyboards is the Section key.
constexpr std::pair<unsigned, std::uint32_t> kKeys[] = {
    {9, 53},    // Escape
    {10, 18},   {11, 19},  {12, 20},  {13, 21},  {14, 23},  {15, 22},  {16, 26},
    {17, 28},   {18, 25},  {19, 29},                                    // 1 … 0
    {20, 27},   {21, 24},  {22, 51},  {23, 48},                         // - = Backspace Tab
    {24, 12},   {25, 13},  {26, 14},  {27, 15},  {28, 17},  {29, 16},  {30, 32},
    {31, 34},   {32, 31},  {33, 35},                                    // Q … P
    {34, 33},   {35, 30},  {36, 36},  {37, 59},                         // [ ] Return LCtrl
    {38, 0},    {39, 1},   {40, 2},   {41, 3},   {42, 5},   {43, 4},   {44, 38},
    {45, 40},   {46, 37},                                               // A … L
    {47, 41},   {48, 39},  {49, 50},  {50, 56},  {51, 42},              // ; ' ` LShift \ .
    {52, 6},    {53, 7},   {54, 8},   {55, 9},   {56, 11},  {57, 45},  {58, 46},  // Z … M
    {59, 43},   {60, 47},  {61, 44},  {62, 60},                         // , . / RShift
    {63, 67},   {64, 58},  {65, 49},  {66, 57},                         // KP* LAlt Space Caps
    {67, 122},  {68, 120}, {69, 99},  {70, 118}, {71, 96},  {72, 97},  {73, 98},
    {74, 100},  {75, 101}, {76, 109},                                   // F1 … F10
    {77, 71},                                                           // Num Lock: Clear
    {79, 89},   {80, 91},  {81, 92},  {82, 78},  {83, 86},  {84, 87},  {85, 88},
    {86, 69},   {87, 83},  {88, 84},  {89, 85},  {90, 82},  {91, 65},   // keypad
    {94, 10},                                                           // ISO Section
    {95, 103},  {96, 111},                                              // F11 F12
    {104, 76},  {105, 62}, {106, 75},                                   // KP Enter RCtrl KP/
    {108, 61},                                                          // RAlt
    {110, 115}, {111, 126}, {112, 116}, {113, 123}, {114, 124}, {115, 119}, {116, 125},
    {117, 121}, {118, 114}, {119, 117},                                 // navigation
    {125, 81},                                                          // KP=
    {133, 55},  {134, 54},                                              // Super: Command
    {191, 105}, {192, 107}, {193, 113}, {194, 106}, {195, 64}, {196, 79}, {197, 80},
    {198, 90},                                                          // F13 … F20
};

constexpr std::array<std::uint32_t, 256> make_forward() {
  std::array<std::uint32_t, 256> out{};
  for (unsigned x = 0; x < out.size(); ++x) out[x] = kUnknownKeyBase + x;
  for (auto [x, mac] : kKeys) out[x] = mac;
  return out;
}
constexpr auto kForward = make_forward();

}  // namespace

std::uint32_t mac_code_of_x(unsigned x_keycode) {
  if (x_keycode < kForward.size()) return kForward[x_keycode];
  return kUnknownKeyBase + x_keycode;
}

std::optional<unsigned> x_code_of_mac(std::uint32_t code) {
  if (code >= kUnknownKeyBase) {
    unsigned x = code - kUnknownKeyBase;
    if (x >= 8 && x <= 255 && kForward[x] == code) return x;
    return std::nullopt;
  }
  for (auto [x, mac] : kKeys)
    if (mac == code) return x;
  return std::nullopt;
}

std::uint64_t modifier_flag_of(std::uint32_t code) {
  const keys::Key* key = keys::find_code(code);
  return key ? key->flag : 0;
}

std::optional<KeyEvent> KeyState::transition(std::uint32_t code, bool down) {
  bool modifier = modifier_flag_of(code) != 0;
  bool was_held = held(code);
  if (down) {
    if (modifier && was_held) return std::nullopt;
    if (!was_held) held_.push_back(code);
  } else {
    std::erase(held_, code);
  }
  KeyEventType type = modifier ? KeyEventType::FlagsChanged
                      : down   ? KeyEventType::KeyDown
                               : KeyEventType::KeyUp;
  return KeyEvent{type, code, flags()};
}

std::uint64_t KeyState::flags() const {
  std::uint64_t out = 0;
  for (auto code : held_) out |= modifier_flag_of(code);
  return out;
}

bool KeyState::held(std::uint32_t code) const {
  return std::find(held_.begin(), held_.end(), code) != held_.end();
}

}  // namespace velmorin::os
