// What the engine needs of the signed-in account: the service's access token (a method of
// AppState) and the live recogniser's settings and token.
#pragma once

#include <string_view>

#include "dictation/app.hpp"
#include "stream/stream.hpp"

namespace velmorin::dictation {

inline constexpr std::string_view kSignInFirst = "Sign in to Velmorin first";
inline constexpr std::string_view kSignInUnreadable =
    "Your saved Velmorin sign-in could not be read — please sign in again";

// The live recogniser's settings (from the cached bootstrap record when it advertises a socket,
// else fetched and cached without being adopted) and its own token (reused until it expires).
// Handed, not yet started, to `stream::start`.
stream::CredentialsTask stt_credentials(AppHandle app);

}  // namespace velmorin::dictation
