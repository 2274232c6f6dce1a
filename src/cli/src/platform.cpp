// The signed-in platform client and the commands built on it: org, token, eval.
#include <chrono>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"

#include "auth.hpp"
#include "commands.hpp"
#include "files.hpp"

namespace tovrel::cli {

// ---------------------------------------------------------------- Platform

Result<Platform> Platform::connect(ProfileStore& store, const std::optional<std::string>& name,
                                   Interrupt interrupt) {
  const ResolvedProfile profile = store.resolve(name);
  HttpClient client = TOVREL_TRY(http_client(std::move(interrupt)));
  // nullopt asks for no particular organization, whereas org_switch passes an id here. The same
  // client performs the refresh and then moves into the Platform, so its interrupt check covers
  // the later requests too.
  LoginResult session = TOVREL_TRY(refresh_session_in(client, store, profile, std::nullopt));
  return Platform(std::move(client), *profile.platform,
                  std::move(session.credentials.access_token));
}

Result<nlohmann::json> Platform::get(const std::string& path, const FormPairs& query) {
  std::string url = base_url_ + path;
  // An empty query adds no '?'.
  if (!query.empty()) url += "?" + form_encode(query);
  auto response =
      client_.send("GET", url, {"Authorization: Bearer " + access_token_}, std::nullopt);
  // The label holds the path without the query, so filter values do not appear in error messages.
  const std::string label = fmt::format("GET {}", path);
  // Reached only when no answer came back; an HTTP failure status is handled by expect_json below.
  if (!response)
    return tl::unexpected(request_error(std::move(response).error(), label,
                                        fmt::format("{}: could not reach {}", label, base_url_)));
  return expect_json(*response, label);
}

Result<nlohmann::json> Platform::post(const std::string& path, const nlohmann::json& body) {
  // The Authorization header makes send keep redirects at the platform's own origin, here as in
  // get.
  auto response =
      client_.send("POST", base_url_ + path,
                   {"Authorization: Bearer " + access_token_, "Content-Type: application/json"},
                   json::compact(body));
  const std::string label = fmt::format("POST {}", path);
  if (!response)
    return tl::unexpected(request_error(std::move(response).error(), label,
                                        fmt::format("{}: could not reach {}", label, base_url_)));
  return expect_json(*response, label);
}

// ---------------------------------------------------------------- org and token

Result<> org_list(ProfileStore& store, const std::optional<std::string>& name, OutStream& out,
                  const Style& style, const RunContext& ctx) {
  const ResolvedProfile profile = store.resolve(name);
  HttpClient client = TOVREL_TRY(http_client(ctx.interrupted));
  LoginResult session = TOVREL_TRY(refresh_session_in(client, store, profile, std::nullopt));
  // read_me_organizations checks the whole answer before anything is printed, so a malformed entry
  // leaves no partial list.
  auto orgs = TOVREL_TRY(get_json<MeOrganizationsResponse>(
      client, *profile.platform + "/v1/me/organizations", session.credentials.access_token,
      "listing organizations", read_me_organizations));
  TOVREL_TRY(write_heading(out, style, "Organizations"));
  for (const MeMembership& m : orgs.organizations) {
    // Both markers take one column, which keeps the names aligned.
    const std::string marker = m.active ? style.green("●") : " ";
    const std::string registry = m.registry_namespace.empty()
                                     ? "not provisioned"
                                     : "registry " + sanitize(m.registry_namespace);
    // Server text is sanitized first and styled afterwards, so the styling codes are added to text
    // that is already sanitized.
    TOVREL_TRY(write_line(out, fmt::format("  {} {} {}  {}", marker, style.bold(sanitize(m.name)),
                                           sanitize(m.provider_id), style.muted(registry))));
  }
  TOVREL_TRY(write_line(out, ""));
  return write_line(out,
                    fmt::format("  Switch with {}.", style.bold("tovrel org switch <org_id>")));
}

Result<> org_switch(ProfileStore& store, const std::string& id,
                    const std::optional<std::string>& name, OutStream& out, const Style& style,
                    const RunContext& ctx) {
  const ResolvedProfile profile = store.resolve(name);
  HttpClient client = TOVREL_TRY(http_client(ctx.interrupted));
  // Passing the id asks for a session in that organization. The platform may answer with another
  // one, so the result is checked below.
  LoginResult session = TOVREL_TRY(refresh_session_in(client, store, profile, id));
  // The identity is fetched with the new access token, so it tells which organization is really
  // active.
  Identity identity = TOVREL_TRY(fetch_identity(
      client, *profile.platform, session.credentials.access_token, session.identity));
  // Must come before update_identity; otherwise the profile would record an organization that the
  // session does not use.
  if (identity.organization_id != id)
    return fail(fmt::format("the platform kept {} active; is {} an organization you belong to?",
                            quote_name(identity.organization_id), quote_name(id)));
  TOVREL_TRY(store.update_identity(profile.name, identity));
  // Without a name the id stands alone; otherwise both are shown, as in "Acme (org_1)".
  const std::string org =
      identity.organization_name.empty()
          ? sanitize(id)
          : fmt::format("{} ({})", sanitize(identity.organization_name), sanitize(id));
  return write_line(
      out, style.success(fmt::format("Profile {} now uses {}", quote_name(profile.name), org)));
}

Result<> token(ProfileStore& store, const TokenArgs& args, OutStream& out, const RunContext& ctx) {
  Platform platform = TOVREL_TRY(Platform::connect(store, args.profile.profile, ctx.interrupted));
  if (!args.json) return write_line(out, sanitize(platform.access_token()));
  // The ordered type keeps "platform" ahead of "token" in the output; plain nlohmann::json would
  // sort the keys by name.
  nlohmann::ordered_json o;
  o["platform"] = platform.base_url();
  o["token"] = platform.access_token();
  return write_line(out, json::compact(o));
}

// ---------------------------------------------------------------- eval

namespace {

// Reads the request from standard input when the path is "-" and from a file otherwise, then
// parses it. Only the JSON syntax is checked here; the contents are left to the platform.
Result<nlohmann::json> read_request(const std::string& path, const RunContext& ctx) {
  std::string text;
  if (path == "-") {
    auto in = ctx.read_stdin();
    if (!in) return tl::unexpected(std::move(in).error().context("reading request from stdin"));
    text = std::move(*in);
  } else {
    auto bytes = read_file(path, ctx.interrupted);
    // A result that holds no bytes is turned into the usual "no such file" error. Each check
    // replaces bytes with an error, so the checks after it are skipped and all failures share the
    // "reading" context below.
    if (bytes && !*bytes) bytes = tl::unexpected(os_error(ENOENT));
    if (bytes && !is_utf8(**bytes))
      bytes = tl::unexpected(Error("stream did not contain valid UTF-8"));
    if (!bytes)
      return tl::unexpected(std::move(bytes).error().context(fmt::format("reading {}", path)));
    text = std::move(**bytes);
  }
  auto node = json::parse(text);
  if (!node)
    return tl::unexpected(std::move(node).error().context(fmt::format("parsing {} as JSON", path)));
  return json::to_json(*node);
}

// The path of one evaluation: the id is one encoded path segment. Ids that are
// empty or a dot segment would name another resource (libcurl removes dot
// segments) and are refused before anything is sent.
Result<std::string> evaluation_path(const std::string& id) {
  if (id.empty() || id == "." || id == "..")
    return fail(fmt::format("invalid evaluation id {}: an id cannot be empty, \".\" or \"..\"",
                            quote_name(id)));
  // An id such as "a/b" becomes "/v1/evaluations/a%2Fb", still a single segment.
  return "/v1/evaluations/" + encode_path_segment(id);
}

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained on answers of unknown shape. The pointer leads into v and is valid only as long as v is.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A value of another type counts as missing. The result is sanitized for display, so code that
// needs the exact text, such as the id in eval_submit, reads the member itself.
std::string string_or(const nlohmann::json& v, const char* key, std::string_view fallback) {
  const nlohmann::json* m = member(v, key);
  return m && m->is_string() ? sanitize(m->get<std::string>()) : std::string(fallback);
}

// Shows the value as compact JSON, whatever its type: 12 gives "12", and a missing progress object
// or key gives "null".
std::string progress_text(const nlohmann::json& v, const char* key) {
  const nlohmann::json* p = member(v, "progress");
  const nlohmann::json* m = p ? member(*p, key) : nullptr;
  return m ? json::compact(*m) : "null";
}

Result<> write_warnings(OutStream& out, const Style& style, const nlohmann::json& v) {
  const nlohmann::json* w = member(v, "warnings");
  if (!w || !w->is_array()) return {};
  // Entries that are not strings are skipped, and an answer without a warnings array prints
  // nothing.
  for (const auto& item : *w)
    if (item.is_string())
      TOVREL_TRY(write_line(out, fmt::format("  {} {}", style.yellow("warning:"),
                                             sanitize(item.get<std::string>()))));
  return {};
}

// Polls until the evaluation reaches a final status: 0 for completed, 1 for failed or cancelled. A
// failed request or an interrupt ends the wait with an error instead.
Result<int> wait_for(Platform& platform, const std::string& id, OutStream& out,
                     const Style& style) {
  const std::string path = TOVREL_TRY(evaluation_path(id));
  std::string previous;
  for (;;) {
    nlohmann::json body = TOVREL_TRY(platform.get(path));
    const std::string status = string_or(body, "status", "?");
    const std::string line =
        fmt::format("{}  {}/{} episodes", status, progress_text(body, "completedEpisodes"),
                    progress_text(body, "totalEpisodes"));
    // A line is written only when status or counts changed, so ten polls at "running  3/10
    // episodes" print it once.
    if (line != previous) {
      TOVREL_TRY(write_line(out, style.muted(line)));
      // The loop is about to sleep; without the flush a buffered line could stay hidden until much
      // later.
      TOVREL_TRY(out.flush());
      previous = line;
    }
    // A missing status, or one not listed here, counts as still running and the polling goes on.
    const nlohmann::json* s = member(body, "status");
    if (s && s->is_string()) {
      const std::string raw = s->get<std::string>();
      if (raw == "completed") return 0;
      if (raw == "failed" || raw == "cancelled") return 1;
    }
    // The pause looks at the client's interrupt check in short steps, so stopping does not take
    // the full ten seconds.
    TOVREL_TRY(pause_for(std::chrono::seconds(10), platform.interrupt()));
  }
}

}  // namespace

Result<int> eval_submit(ProfileStore& store, const EvalSubmitArgs& args, OutStream& out,
                        const Style& style, const RunContext& ctx) {
  // Read before connecting, so an unreadable or malformed request fails without any network
  // traffic.
  const nlohmann::json request = TOVREL_TRY(read_request(args.request, ctx));
  Platform platform = TOVREL_TRY(Platform::connect(store, args.profile.profile, ctx.interrupted));
  // A preview returns from inside this block: nothing is submitted, and args.wait has no effect.
  if (args.preview) {
    nlohmann::json r = TOVREL_TRY(platform.post("/v1/evaluation-previews", request));
    if (args.json) {
      TOVREL_TRY(out.write(json::pretty(r)));
      return 0;
    }
    const nlohmann::json* w = member(r, "workloads");
    // A missing or oddly typed list counts as zero workloads rather than an error.
    const std::size_t n = w && w->is_array() ? w->size() : 0;
    TOVREL_TRY(write_line(out, style.bold(fmt::format("{} workloads", n))));
    const nlohmann::json* e = member(r, "estimates");
    // An answer without estimates prints "null".
    TOVREL_TRY(out.write(json::pretty(e ? *e : nlohmann::json(nullptr))));
    TOVREL_TRY(write_warnings(out, style, r));
    return 0;
  }
  nlohmann::json r = TOVREL_TRY(platform.post("/v1/evaluations", request));
  const nlohmann::json* idv = member(r, "id");
  // The id is needed for the wait and the messages below. The evaluation has already been
  // submitted by now, so this error does not mean that nothing was started.
  if (!idv || !idv->is_string()) return fail("submit response has no id");
  const std::string id = idv->get<std::string>();
  if (args.json) {
    TOVREL_TRY(out.write(json::pretty(r)));
  } else {
    TOVREL_TRY(
        write_line(out, style.success(fmt::format("Submitted {}", style.bold(sanitize(id))))));
    // Serves only to print a link. A failure is ignored on purpose, because the submission has
    // already succeeded.
    if (auto info = platform.get("/v1/info")) {
      const nlohmann::json* urls = member(*info, "urls");
      const nlohmann::json* dash = urls ? member(*urls, "dashboard") : nullptr;
      if (dash && dash->is_string())
        TOVREL_TRY(write_line(out, fmt::format("  {}/evaluations/{}",
                                               sanitize(dash->get<std::string>()), sanitize(id))));
    }
    TOVREL_TRY(write_warnings(out, style, r));
  }
  // The exit code then reflects how the evaluation ended; without waiting, 0 means only that it
  // was accepted.
  if (args.wait) return wait_for(platform, id, out, style);
  return 0;
}

Result<> eval_list(ProfileStore& store, const EvalListArgs& args, OutStream& out,
                   const Style& style, const RunContext& ctx) {
  Platform platform = TOVREL_TRY(Platform::connect(store, args.profile.profile, ctx.interrupted));
  FormPairs query{{"limit", std::to_string(args.limit)}};
  if (args.status) query.emplace_back("status", *args.status);
  if (args.q) query.emplace_back("q", *args.q);
  // Each tag becomes a pair of its own, so a:b and c:d are sent as "tag=a%3Ab&tag=c%3Ad". A tag
  // without a colon stops the command before the list is requested.
  for (const std::string& tag : args.tags) {
    if (tag.find(':') == std::string::npos)
      return fail(fmt::format("--tag takes key:value, got {}", quote_name(tag)));
    query.emplace_back("tag", tag);
  }
  nlohmann::json r = TOVREL_TRY(platform.get("/v1/evaluations", query));
  if (args.json) return out.write(json::pretty(r));
  const nlohmann::json* items = member(r, "items");
  // An absent list, a value of another type and an empty list all read as no evaluations.
  if (!items || !items->is_array() || items->empty())
    return write_line(out, style.muted("no evaluations"));
  for (const nlohmann::json& item : *items) {
    const std::string status = string_or(item, "status", "?");
    // Padded while still plain and coloured afterwards, so the column is 12 wide either way:
    // "completed" gets three spaces.
    std::string cell = pad_styled(status, 12);
    if (status == "completed")
      cell = style.green(cell);
    else if (status == "failed" || status == "cancelled")
      cell = style.yellow(cell);
    std::string label = string_or(item, "name", "");
    // The label from the metadata is used only when name is missing or not a string; an empty name
    // is kept as given.
    if (const nlohmann::json* name = member(item, "name"); !name || !name->is_string()) {
      const nlohmann::json* meta = member(item, "metadata");
      label = meta ? string_or(*meta, "evaluationLabel", "") : "";
    }
    const std::string done = progress_text(item, "completedEpisodes");
    const std::string total = progress_text(item, "totalEpisodes");
    // Right and left alignment around the slash keep the slashes in one column.
    TOVREL_TRY(write_line(out, fmt::format("{}  {}  {:>6}/{:<6}  {}", string_or(item, "id", "?"),
                                           cell, done, total, label)));
  }
  // Further pages are not fetched; a cursor in the answer only leads to the hint.
  const nlohmann::json* next = member(r, "nextCursor");
  if (next && !next->is_null())
    TOVREL_TRY(write_line(out, style.muted("more: raise --limit or narrow the filter")));
  return {};
}

Result<> eval_get(ProfileStore& store, const EvalIdArgs& args, OutStream& out,
                  const RunContext& ctx) {
  // The id is checked before connecting, so an unusable one fails without refreshing the session.
  const std::string path = TOVREL_TRY(evaluation_path(args.id));
  Platform platform = TOVREL_TRY(Platform::connect(store, args.profile.profile, ctx.interrupted));
  nlohmann::json r = TOVREL_TRY(platform.get(path));
  return out.write(json::pretty(r));
}

Result<int> eval_wait(ProfileStore& store, const EvalIdArgs& args, OutStream& out,
                      const Style& style, const RunContext& ctx) {
  // Only the check matters here and the path is dropped; wait_for builds it again, but by then the
  // session would already have been refreshed.
  TOVREL_TRY(evaluation_path(args.id));
  Platform platform = TOVREL_TRY(Platform::connect(store, args.profile.profile, ctx.interrupted));
  return wait_for(platform, args.id, out, style);
}

Result<> eval_cancel(ProfileStore& store, const EvalIdArgs& args, OutStream& out,
                     const Style& style, const RunContext& ctx) {
  // The encoded id stays one segment, so the suffix always names the cancellations of that
  // evaluation.
  const std::string path = TOVREL_TRY(evaluation_path(args.id)) + "/cancellations";
  Platform platform = TOVREL_TRY(Platform::connect(store, args.profile.profile, ctx.interrupted));
  // Sends "{}"; a default-constructed value would be sent as "null".
  nlohmann::json r = TOVREL_TRY(platform.post(path, nlohmann::json::object()));
  // Reports the status from the answer, which need not be final yet, and "cancelling" when the
  // answer has none.
  return write_line(out, style.success(fmt::format("{} is {}", sanitize(args.id),
                                                   string_or(r, "status", "cancelling"))));
}

}  // namespace tovrel::cli
