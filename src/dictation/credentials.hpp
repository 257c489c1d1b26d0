// What the engine needs of the signed-in account: the service's access token (a method of
// AppState) and the live recogniser's settings and token.
#pragma once

#include <string_view>

namespace velmorin::dictation {

inline constexpr std::string_view kSignInFirst = "Sign in to Velmorin first";
inline constexpr std::string_view kSignInUnreadable =
    "Your saved Velmorin sign-in could not be read — please sign in again";

}  // namespace velmorin::dictation
