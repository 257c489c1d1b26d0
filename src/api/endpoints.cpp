// The calls that carry the access token as a bearer token.
#include <fmt/format.h>

#include "api/call.hpp"
#include "api/client.hpp"
#include "base/co_result.hpp"

namespace velmorin::api {

namespace {

// Leaves the body and the 404 text unset and the reply marked as read; callers add what their
// endpoint needs before passing the call on.
detail::Call bearer_call(http::Method method, std::string path, std::string token,
                         std::chrono::milliseconds limit) {
  detail::Call call;
  call.method = method;
  call.path = std::move(path);
  call.bearer = std::move(token);
  call.limit = limit;
  return call;
}

http::Part text_part(std::string name, std::string value) {
  http::Part p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

// Takes the recording by value, so a caller that moves it in hands the samples to the part without
// copying them. `context` is the phrase naming what was being prepared, and differs between the
// two uploads.
http::Part wav_part(std::vector<std::uint8_t> wav, std::string context) {
  http::Part p;
  p.name = "audio";
  p.data = std::move(wav);
  p.filename = "dictation.wav";
  p.content_type = "audio/wav";
  p.context = std::move(context);
  return p;
}

// The one text field of a small reply record.
template <class T>
rt::Task<Result<std::string>> fetch_text(Client::Context c, detail::Call call,
                                         std::string T::*field) {
  // The member pointer picks the string out of the record, so the web session, the recogniser's
  // token and the formatted text share this one path. A failed exchange or an unreadable reply
  // returns before the field is touched.
  auto job = detail::fetch<T>(std::move(c), std::move(call));
  auto r = co_await std::move(job);
  VCO_CHECK(r);
  co_return std::move((*r).*field);
}

}  // namespace

rt::Task<Result<std::string>> Client::web_session_url(std::string access_token,
                                                      std::optional<std::string> return_to) const {
  auto call = bearer_call(http::Method::Post, "/api/v1/auth/web_session", std::move(access_token),
                          limits_.request);
  // Made an object from the start, so that without `return_to` the request still carries an empty
  // JSON object.
  json::Value body = json::Value::object();
  if (return_to) body["return_to"] = std::move(*return_to);
  call.body = detail::json_body(body);
  // Setting this text also keeps the body of a 404 from being read, whatever the server wrote in
  // it.
  call.not_found = "this server cannot sign the Velmorin window in yet";
  return fetch_text(context(), std::move(call), &WebSession::url);
}

rt::Task<Result<Bootstrap>> Client::bootstrap(std::string access_token) const {
  auto call = bearer_call(http::Method::Get, "/api/v1/dictation/bootstrap",
                          std::move(access_token), limits_.request);
  // `base_` is read now, while the client exists; the finished text travels inside the call.
  call.not_found = base_ + " is missing GET /api/v1/dictation/bootstrap — the server needs updating";
  return detail::fetch<Bootstrap>(context(), std::move(call));
}

rt::Task<Result<std::string>> Client::stt_token(std::string access_token) const {
  auto call = bearer_call(http::Method::Post, "/api/v1/dictation/stt_token",
                          std::move(access_token), limits_.request);
  // No body is set for this POST: the bearer token is all that the call adds to the address.
  call.not_found = base_ + " is missing POST /api/v1/dictation/stt_token — the server needs updating";
  return fetch_text(context(), std::move(call), &SttToken::access_token);
}

rt::Task<Result<void>> Client::update_desktop_preferences(std::string access_token,
                                                          DesktopPreferences preferences) const {
  auto call = bearer_call(http::Method::Patch, "/api/v1/dictation/preferences",
                          std::move(access_token), limits_.request);
  // The preferences are nested under one "preferences" key, not sent as the top-level object.
  call.body = detail::json_body(json::Value{{"preferences", to_json(preferences)}});
  call.not_found = base_ + " does not keep desktop preferences yet";
  // A success is judged by its status alone, so whatever the server sends back with it is not
  // parsed.
  return detail::status_only(context(), std::move(call));
}

rt::Task<Result<std::string>> Client::format(std::string access_token, std::string language,
                                             std::int64_t note_template_id,
                                             std::string text) const {
  // Has its own limit, 45 seconds by default against 30 for ordinary requests. No 404 text is set,
  // so a 404 is reported like other failures, from the body of the reply.
  auto call = bearer_call(http::Method::Post, "/api/v1/dictation/format", std::move(access_token),
                          limits_.format);
  call.body = detail::json_body(json::Value{{"language", std::move(language)},
                                            {"note_template_id", note_template_id},
                                            {"text", std::move(text)}});
  return fetch_text(context(), std::move(call), &Formatted::text);
}

rt::Task<Result<Transcription>> Client::transcribe(
    std::string access_token, std::vector<std::uint8_t> wav, std::string language,
    std::optional<std::int64_t> note_template_id) const {
  auto call = bearer_call(http::Method::Post, "/api/v1/dictation/transcribe",
                          std::move(access_token), limits_.upload);
  std::vector<http::Part> parts;
  parts.push_back(wav_part(std::move(wav), "preparing the audio upload"));
  parts.push_back(text_part("language", std::move(language)));
  // The presence of a template decides this, not its value: template 7 sends cleanup "true" and
  // note_template_id "7", 0 would also send "true", and no template sends "false" with no id part.
  parts.push_back(text_part("cleanup", note_template_id ? "true" : "false"));
  if (note_template_id) parts.push_back(text_part("note_template_id", std::to_string(*note_template_id)));
  // Giving the body a list of parts, where other calls give it JSON, is what makes this a form
  // upload.
  call.body = std::move(parts);
  call.not_found = base_ + " is missing POST /api/v1/dictation/transcribe — the server needs updating";
  return detail::fetch<Transcription>(context(), std::move(call));
}

rt::Task<Result<void>> Client::record_dictation(std::string access_token,
                                                DictationRecord record) const {
  // Uses the upload limit, 300 seconds by default, because the whole recording travels with the
  // request.
  auto call = bearer_call(http::Method::Post, "/api/v1/dictation/record", std::move(access_token),
                          limits_.upload);
  std::vector<http::Part> parts;
  parts.push_back(wav_part(std::move(record.wav), "preparing the dictation for the history"));
  parts.push_back(text_part("transcript", std::move(record.transcript)));
  parts.push_back(text_part("text", std::move(record.text)));
  parts.push_back(text_part("language", std::move(record.language)));
  // Form parts carry text, so numbers go as decimal digits: 1500 ms is sent as "1500".
  parts.push_back(text_part("duration_ms", std::to_string(record.duration_ms)));
  parts.push_back(text_part("gesture", std::move(record.gesture)));
  // Taken from the environment when the call is made; the record has no field for it.
  parts.push_back(text_part("device_name", device_name()));
  // Without a template the part is left out altogether, rather than sent empty.
  if (record.note_template_id)
    parts.push_back(text_part("note_template_id", std::to_string(*record.note_template_id)));
  call.body = std::move(parts);
  call.not_found = base_ + " cannot keep dictations yet — the server needs updating";
  // `record` has been emptied into the parts by now, and the task owns the audio until the request
  // is sent.
  return detail::status_only(context(), std::move(call));
}

}  // namespace velmorin::api
