// The page records as JSON text (key order, nulls written) and the values derived for them.
#include <gtest/gtest.h>

#include "commands/views.hpp"
#include "dictation/state.hpp"
#include "support/fake_audio_host.hpp"

namespace velmorin::commands {
namespace {

// The records are compared as text because equal values could still differ in key order or leave
// out a null, and both are part of what these tests pin down.
std::string text(const json::Ordered& o) { return json::compact(o); }

config::Hotkey hk(std::string id, std::vector<std::string> modifiers = {}, std::uint64_t ms = 400) {
  config::Hotkey h;
  h.id = std::move(id);
  h.modifiers = std::move(modifiers);
  h.double_tap_ms = ms;
  return h;
}

TEST(ViewsJson, EachRecordInItsKeyOrderWithNulls) {
  config::Settings s;
  // Of the fields set here, the stored address is what makes signed_in true. The default settings
  // further down have none and give false with a null email.
  s.account_email = "ada@velmorin.test";
  s.hotkey = hk("KeyD", {"ctrl", "meta"}, 500);
  s.theme = config::Theme::System;
  EXPECT_EQ(text(to_json(AccountView::of(s, "Dr. Ada Park"))),
            R"({"signed_in":true,"email":"ada@velmorin.test","full_name":"Dr. Ada Park",)"
            R"("base_url":"https://app.velmorin.com","onboarding_complete":false,"ai_cleanup":true,)"
            R"("sounds":true,"theme":"system","save_dictations":true,"start_at_login":false,)"
            R"("hotkey":{"key":"KeyD","modifiers":["ctrl","meta"],"label":"Ctrl + Super + D",)"
            R"("types_text":true,"unavailable":false},"double_tap_ms":500,"hold_ms":350})");
  // Pins the defaults as the page sees them. The tap window falls from 500 to 400 while hold_ms
  // stays 350, so the hold time does not follow the window.
  EXPECT_EQ(text(to_json(AccountView::of(config::Settings{}, std::nullopt))),
            R"({"signed_in":false,"email":null,"full_name":null,"base_url":"https://app.velmorin.com",)"
            R"("onboarding_complete":false,"ai_cleanup":true,"sounds":true,"theme":"dark",)"
            R"("save_dictations":true,"start_at_login":false,"hotkey":{"key":"ControlRight",)"
            R"("modifiers":[],"label":"Right Control","types_text":false,"unavailable":false},)"
            R"("double_tap_ms":400,"hold_ms":350})");

  EXPECT_EQ(text(to_json(ChordKey{"KeyD", "D"})), R"({"id":"KeyD","name":"D"})");

  // The stored microphone is not the system default. The selection therefore has to come from the
  // stored choice, and is_default stays with the device that carries it.
  MicrophonesView mics = MicrophonesView::of(
      {{"mic-1", "Desk microphone", true}, {"mic-2", "Headset", false}},
      config::Microphone{"mic-2", "Headset"});
  EXPECT_EQ(text(to_json(mics)),
            R"({"devices":[{"id":"mic-1","name":"Desk microphone","is_default":true},)"
            R"({"id":"mic-2","name":"Headset","is_default":false}],"selected":"mic-2",)"
            R"("selected_name":"Headset","missing":false})");
  // With nothing stored the selection is null and missing is false, even though the device list is
  // empty.
  EXPECT_EQ(text(to_json(MicrophonesView::of({}, std::nullopt))),
            R"({"devices":[],"selected":null,"selected_name":null,"missing":false})");

  // The values differ from one another so that swapped fields would show. Two-word states are
  // written with an underscore, as not_determined.
  PermissionsView perms{platform::Permission::NotDetermined, platform::Permission::Granted, "macos", true};
  EXPECT_EQ(text(to_json(perms)),
            R"({"microphone":"not_determined","accessibility":"granted","platform":"macos","needs_restart":true})");

  // One template lies in a folder and one does not, so folder_id is seen both as a number and as
  // an explicit null. An id left out for null would change the text.
  TemplatesView tv{{{11, "SOAP note", 1}, {30, "Referral letter", std::nullopt}},
                   {{1, "Clinic", std::nullopt}},
                   std::nullopt,
                   true};
  EXPECT_EQ(text(to_json(tv)),
            R"({"templates":[{"id":11,"name":"SOAP note","folder_id":1},)"
            R"({"id":30,"name":"Referral letter","folder_id":null}],)"
            R"("folders":[{"id":1,"name":"Clinic","parent_id":null}],"note_template_id":null,"loaded":true})");

  // The lists are empty but still written as []. The last value is template_applies, false here to
  // differ from the true it has in the ordinary case.
  BarView bv{{}, {}, 12, false};
  EXPECT_EQ(text(to_json(bv)),
            R"({"templates":[],"folders":[],"note_template_id":12,"template_applies":false})");
}

// A key outside the catalogue, or one no X server reports (Fn, from a Mac through the account),
// is unavailable: the view names Right Control, which the binding listens for meanwhile.
TEST(ShortcutViewOf, KeyThisKeyboardCannotReportFallsBackToRightControl) {
  struct Case {
    config::Hotkey hotkey;
    std::string label;
    bool types_text;
    bool unavailable;
  };
  // The label is tidied and the stored list is not: Shift, alt reads "Alt + Shift + D" while
  // modifiers keep their order and case. An unavailable key loses its modifiers in the label, so
  // Globe2 with ctrl reads "Right Control" and not "Ctrl + Right Control".
  const Case cases[] = {
      {hk("F5"), "F5", false, false},
      {hk("KeyD", {"Shift", "alt"}), "Alt + Shift + D", true, false},
      {hk("MetaRight", {"ctrl"}), "Ctrl + Right Super", false, false},
      {hk("ControlRight"), "Right Control", false, false},
      // A name stored by another installation, and one that differs only in case.
      {hk("Globe2", {"ctrl"}), "Right Control", false, true},
      {hk("keyd"), "Right Control", false, true},
      {hk("Fn"), "Right Control", false, true},
      {hk("Fn", {"shift"}), "Right Control", false, true},
  };
  for (const auto& c : cases) {
    auto v = ShortcutView::of(c.hotkey);
    // The view reports the chosen id even when the label names the fallback, so showing a key this
    // keyboard lacks does not overwrite the choice.
    EXPECT_EQ(v.key, c.hotkey.id);
    EXPECT_EQ(v.modifiers, c.hotkey.modifiers) << "stored as they are";
    EXPECT_EQ(v.label, c.label) << c.hotkey.id;
    // Only the D cases type text. An unavailable key counts as false because the key listened for
    // in its place, Right Control, types nothing.
    EXPECT_EQ(v.types_text, c.types_text) << c.hotkey.id;
    EXPECT_EQ(v.unavailable, c.unavailable) << c.hotkey.id;
  }
}

TEST(MicrophonesViewOf, MissingOnlyWhenAStoredIdIsNotListed) {
  const std::vector<audio::InputDevice> listed{{"mic-1", "Desk", true}};
  struct Case {
    std::vector<audio::InputDevice> devices;
    std::optional<config::Microphone> stored;
    bool missing;
  };
  // Missing needs both a stored choice and a list without its id. The name is no help: MIC-1 is
  // missing although a device called Desk is listed.
  const Case cases[] = {
      {listed, std::nullopt, false},
      {listed, config::Microphone{"mic-1", "Desk"}, false},
      {listed, config::Microphone{"mic-9", "Unplugged"}, true},
      {listed, config::Microphone{"MIC-1", "Desk"}, true},  // byte-equal ids only
      {{}, config::Microphone{"mic-1", "Desk"}, true},
  };
  for (const auto& c : cases) {
    auto v = MicrophonesView::of(c.devices, c.stored);
    EXPECT_EQ(v.missing, c.missing) << (c.stored ? c.stored->id : "none");
    // A missing microphone stays selected, so the page can show what was chosen and it is not
    // silently swapped for another device.
    EXPECT_EQ(v.selected, c.stored ? std::optional(c.stored->id) : std::nullopt);
  }
}

api::Bootstrap bootstrap_with_default(std::optional<std::int64_t> id) {
  api::Bootstrap b;
  // The id may be empty, which describes an account that was fetched and has no default. That is a
  // different state from having no bootstrap cached.
  b.default_note_template_id = id;
  return b;
}

TEST(EffectiveTemplate, ChoiceFirstThenTheAccountsDefault) {
  struct Case {
    bool chosen;
    std::optional<std::int64_t> setting;
    std::optional<std::optional<std::int64_t>> account_default;  // none: nothing cached
    std::optional<std::int64_t> effective;
  };
  // A choice made here wins even when it is empty: chosen with no id gives none, not the account's
  // 12. A stored 7 that is not marked as chosen is ignored in favour of 12. In the last case a
  // plain nullopt would mean nothing cached, hence the spelled-out inner optional.
  const Case cases[] = {
      {true, 7, 12, 7},
      {true, std::nullopt, 12, std::nullopt},  // plain dictation chosen
      {false, 7, 12, 12},
      {false, std::nullopt, std::nullopt, std::nullopt},
      {false, 7, std::optional<std::optional<std::int64_t>>(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    dictation::AppState state;
    state.settings.with([&](config::Settings& s) {
      s.template_chosen = c.chosen;
      s.note_template_id = c.setting;
    });
    // Skipped when the outer optional is empty, which leaves the cache as a new state has it.
    if (c.account_default) state.cached_bootstrap.set(bootstrap_with_default(*c.account_default));
    EXPECT_EQ(effective_template(state), c.effective);
    // The bar has to show the same template that would take effect, so both are checked against
    // one expected id.
    EXPECT_EQ(bar_view(state).note_template_id, c.effective);
  }
}

TEST(TemplateApplies, FollowsTheDictationOrTheStartUnderWay) {
  struct Case {
    std::optional<bool> active_latched;  // none: no dictation active
    bool starting;
    std::optional<bool> start_latched;
    bool applies;
  };
  // An active dictation decides by its own latched flag. Without one, a start under way decides by
  // its gesture, and an unknown gesture counts as applying. With neither, the answer is true. So
  // the third case gives false, while the second gives true with the same gesture because starting
  // is off.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, true},
      {std::nullopt, false, false, true},  // an old hold start no longer matters
      {std::nullopt, true, false, false},
      {std::nullopt, true, true, true},
      {std::nullopt, true, std::nullopt, true},
      {false, false, std::nullopt, false},
      {true, true, false, true},  // the active dictation counts first
  };
  auto host = std::make_shared<test::FakeAudioHost>();
  host->add({.name = "desk"});
  // Lives through the whole loop, so captures prepared in the cases find the fake device under the
  // name fake:desk.
  test::InstalledHost installed(host);
  for (const auto& c : cases) {
    dictation::AppState state;
    if (c.active_latched) {
      // An active dictation holds a capture, so a real one is prepared and started on the fake
      // device even though only the latched flag matters here.
      auto prepared = audio::Capture::prepare(std::string("fake:desk"));
      ASSERT_TRUE(prepared) << prepared.error().chain();
      auto capture = std::move(*prepared).start();
      ASSERT_TRUE(capture) << capture.error().chain();
      state.active.with([&](std::optional<dictation::Active>& a) {
        // The capture and the final latched flag are filled in; the pointers and the number
        // between them stay empty, as the decision under test needs only the flag.
        a.emplace(dictation::Active{capture.take(), nullptr, nullptr, nullptr, 0, *c.active_latched});
      });
    }
    state.starting = c.starting;
    // Set in each case, also when nothing is starting, to show that a gesture left over from an
    // earlier start is disregarded.
    state.start_gesture.set(c.start_latched);
    EXPECT_EQ(template_applies(state), c.applies);
    // Releases the capture at the end of the case, while the state and the installed host are both
    // still there.
    state.active.with([](std::optional<dictation::Active>& a) { a.reset(); });
  }
}

}  // namespace
}  // namespace velmorin::commands
