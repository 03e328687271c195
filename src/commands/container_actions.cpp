// The simple container, image and network actions.
#include "commands/actions.h"
#include "commands/args.h"
#include "core/config.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "docker/path_encoding.h"

namespace tarvek {
namespace {

constexpr char kErrEngine[] = "Docker respondeu com erro (%d): %s";
constexpr char kErrImageRequired[] = "Argumento 'image' obrigatorio";
constexpr char kErrPull[] = "Erro ao baixar imagem %s: %v";
constexpr char kErrPullEngine[] = "Erro ao baixar imagem %s: %s";
constexpr char kOutImageReady[] = "Imagem %s pronta";
constexpr char kLogPull[] = "[PullImage] %s -> %d bytes";
constexpr char kErrNetworkRequired[] = "Argumento 'network' obrigatorio";
constexpr char kOutNetworkExists[] = "Rede %s ja existe";
constexpr char kErrNetworkCreate[] = "Erro ao criar rede %s (status %d): %v";
constexpr char kOutNetworkCreated[] = "Rede %s criada: %s";
constexpr char kErrTargetRequired[] = "Target (nome do container) obrigatorio";
constexpr char kErrRemove[] = "Erro ao remover container %s: %v";
constexpr char kErrRemoveStatus[] = "Erro ao remover container %s (status %d)";
constexpr char kOutRemoved[] = "Container %s removido";

// One request about the target container; an Engine error status is a failure
// with the Engine's reply, anything below 400 hands the body on as output.
void containerRequest(const CommandRequest& request, CommandResult& result, std::string_view method,
                      std::string_view suffix) {
  // The suffix goes after the escaped name unescaped, so it can carry a query string, as in
  // runLogs.
  std::string path = "/containers/" + escapePathSegment(request.target) + std::string(suffix);
  auto reply = dockerSocketHTTPStatus(method, path, std::nullopt, request.context.dockerSocket);
  if (!reply) return fail(result, reply.error().message);
  // A body that failed to read is reported even when the status was below 400.
  if (reply->bodyError) return fail(result, reply->bodyError->message);
  // A status of 400 or more is reported with the status and the Engine's trimmed body.
  if (reply->status >= 400) return fail(result, engineRefusal(*reply));
  result.Output = std::move(reply->body);
}

// Reads a pull's progress stream as it arrives, holding only what it needs:
// the byte count, the first error the stream reports (the Engine keeps status
// 200 and puts a line {"error": "..."} into the stream), and the start of the
// body for an Engine error reply.
class PullScan {
 public:
  // Every piece updates the byte count, tops up the head and is split at line feeds. It always
  // returns true.
  bool feed(std::string_view piece) {
    bytes_ += piece.size();
    // Only what the head still lacks is copied: with 60 KiB held and a 10 KiB piece, 4 KiB is
    // appended.
    if (head_.size() < kHeadBytes) head_.append(piece.substr(0, kHeadBytes - head_.size()));
    for (char c : piece) {
      if (c == '\n') {
        endLine();
      } else if (line_.size() < kLineBytes) {
        line_.push_back(c);
      } else {
        // The rest of an over-long line is dropped, and endLine skips parsing it; the flag clears
        // at the next line feed.
        overlong_ = true;  // a progress line is short; this one is not read
      }
    }
    return true;
  }
  // Handles a final line that has no trailing line feed; it must run before error() is read.
  void finish() { endLine(); }
  unsigned long long bytes() const { return bytes_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::string& head() const { return head_; }

 private:
  static constexpr size_t kHeadBytes = 64 * 1024;
  static constexpr size_t kLineBytes = 1024 * 1024;

  void endLine() {
    // The first error stays; later lines are not parsed once one is found.
    if (!error_ && !overlong_) {
      std::string_view line = trimSpace(line_);
      // Only lines opening with "{" are parsed, so plain text lines cost no JSON parsing.
      if (!line.empty() && line.front() == '{') {
        auto doc = parseFirstJsonValue(line);
        if (doc && doc->is_object()) {
          auto it = doc->find("error");
          // An "error" member counts only as a non-empty string.
          if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            error_ = it->get<std::string>();
          }
        }
      }
    }
    // Clears the buffer and the flag for the next line whether or not it was parsed.
    line_.clear();
    overlong_ = false;
  }

  unsigned long long bytes_ = 0;
  std::string head_;
  std::string line_;
  bool overlong_ = false;
  std::optional<std::string> error_;
};

}  // namespace

// Status 409 with body " conflict\n" fills the template with 409 and "conflict".
std::string engineRefusal(const DockerReply& reply) {
  return formatText(kErrEngine, {reply.status, std::string(trimSpace(reply.body))});
}

std::string engineMessage(std::string_view body) {
  // The "message" string of the body's first JSON value is preferred; otherwise the whole trimmed
  // body is the message.
  auto doc = parseFirstJsonValue(body);
  if (doc && doc->is_object()) {
    auto it = doc->find("message");
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(trimSpace(body));
}

void runLogs(const CommandRequest& r, CommandResult& out) {
  // Both output streams, limited to the last 100 lines.
  containerRequest(r, out, "GET", "/logs?stdout=true&stderr=true&tail=100");
}
void runStop(const CommandRequest& r, CommandResult& out) { containerRequest(r, out, "POST", "/stop"); }
void runStart(const CommandRequest& r, CommandResult& out) { containerRequest(r, out, "POST", "/start"); }
void runRestart(const CommandRequest& r, CommandResult& out) { containerRequest(r, out, "POST", "/restart"); }

void runPullImage(const CommandRequest& r, CommandResult& out) {
  const std::string image = argStr(r.args, "image");
  if (image.empty()) return fail(out, kErrImageRequired);
  PullScan scan;
  Result<long> status = dockerSocketHTTPStream(
      "POST", "/images/create?fromImage=" + escapeQueryComponent(image),
      [&scan](std::string_view piece) { return scan.feed(piece); }, r.context.dockerSocket);
  // On a transport failure the scan is not finished and nothing is logged.
  if (!status) return fail(out, formatText(kErrPull, {image, status.error()}));
  // Must come before the checks so that a last line without a line feed is scanned too.
  scan.finish();
  logf(kLogPull, {image, scan.bytes()});
  // An error status is checked first, and its message comes from the head. An error reply is one
  // JSON body, not progress lines.
  if (status.value() >= 400) return fail(out, formatText(kErrPullEngine, {image, engineMessage(scan.head())}));
  // The Engine can report a failed pull inside a status-200 stream; this catches that case.
  if (scan.error()) return fail(out, formatText(kErrPullEngine, {image, *scan.error()}));
  out.Output = formatText(kOutImageReady, {image});
}

void runCreateNetwork(const CommandRequest& r, CommandResult& out) {
  std::string name = argStr(r.args, "network");
  // The "network" argument wins; the target is the fallback name.
  if (name.empty()) name = r.target;
  if (name.empty()) return fail(out, kErrNetworkRequired);
  const std::string& socket = r.context.dockerSocket;
  auto existing = dockerSocketHTTPStatus("GET", "/networks/" + escapePathSegment(name), std::nullopt, socket);
  // Any reply below 400 counts as existing. A failed request or an error status goes on to
  // creation.
  if (existing && existing->status < 400) {
    out.Output = formatText(kOutNetworkExists, {name});
    return;
  }
  JsonWriter body;
  body.beginObject().key("Driver").string("bridge").key("Name").string(name).endObject();
  auto created = dockerSocketHTTPStatus("POST", "/networks/create", *std::move(body).finish(), socket);
  if (!created || created->status >= 400) {
    // Without a reply the status shown is 0.
    return fail(out, formatText(kErrNetworkCreate, {name, created ? created->status : 0L, created}));
  }
  out.Output = formatText(kOutNetworkCreated, {name, created->body});
}

void runRemoveContainer(const CommandRequest& r, CommandResult& out) {
  if (r.target.empty()) return fail(out, kErrTargetRequired);
  auto reply = dockerSocketHTTPStatus(
      "DELETE", "/containers/" + escapePathSegment(r.target) + "?force=true&v=true", std::nullopt, r.context.dockerSocket);
  if (!reply) return fail(out, formatText(kErrRemove, {r.target, reply.error()}));
  // A 404 counts as removed, so removing a container that is already gone succeeds.
  if (reply->status < 400 || reply->status == 404) {
    out.Output = formatText(kOutRemoved, {r.target});
    return;
  }
  fail(out, formatText(kErrRemoveStatus, {r.target, reply->status}));
}

}  // namespace tarvek
