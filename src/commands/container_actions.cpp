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
  std::string path = "/containers/" + escapePathSegment(request.target) + std::string(suffix);
  DockerStatusReply reply = dockerSocketHTTPStatus(method, path, std::nullopt, request.context.dockerSocket);
  if (reply.error) return fail(result, reply.error->message);
  if (reply.bodyError) return fail(result, reply.bodyError->message);
  if (reply.status >= 400) {
    return fail(result, engineRefusal(reply));
  }
  result.Output = std::move(reply.body);
}

// The first error a pull's progress stream reports, if any: the Engine keeps
// status 200 and puts a line {"error": "..."} into the stream.
std::optional<std::string> progressError(std::string_view stream) {
  while (!stream.empty()) {
    size_t nl = stream.find('\n');
    std::string_view line = trimSpace(stream.substr(0, nl));
    stream = nl == std::string_view::npos ? std::string_view() : stream.substr(nl + 1);
    if (line.empty() || line.front() != '{') continue;
    auto doc = parseFirstJsonValue(line);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("error");
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string engineRefusal(const DockerStatusReply& reply) {
  return formatText(kErrEngine, {reply.status, std::string(trimSpace(reply.body))});
}

std::string engineMessage(std::string_view body) {
  auto doc = parseFirstJsonValue(body);
  if (doc && doc->is_object()) {
    auto it = doc->find("message");
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(trimSpace(body));
}

void runLogs(const CommandRequest& r, CommandResult& out) {
  containerRequest(r, out, "GET", "/logs?stdout=true&stderr=true&tail=100");
}
void runStop(const CommandRequest& r, CommandResult& out) { containerRequest(r, out, "POST", "/stop"); }
void runStart(const CommandRequest& r, CommandResult& out) { containerRequest(r, out, "POST", "/start"); }
void runRestart(const CommandRequest& r, CommandResult& out) { containerRequest(r, out, "POST", "/restart"); }

void runPullImage(const CommandRequest& r, CommandResult& out) {
  const std::string image = argStr(r.args, "image");
  if (image.empty()) return fail(out, kErrImageRequired);
  DockerStatusReply reply = dockerSocketHTTPStatus("POST", "/images/create?fromImage=" + escapeQueryComponent(image),
                                                   std::nullopt, r.context.dockerSocket);
  if (reply.error || reply.bodyError) {
    return fail(out, formatText(kErrPull, {image, reply.error ? *reply.error : *reply.bodyError}));
  }
  logf(kLogPull, {image, static_cast<unsigned long long>(reply.body.size())});
  if (reply.status >= 400) return fail(out, formatText(kErrPullEngine, {image, engineMessage(reply.body)}));
  if (auto error = progressError(reply.body)) return fail(out, formatText(kErrPullEngine, {image, *error}));
  out.Output = formatText(kOutImageReady, {image});
}

void runCreateNetwork(const CommandRequest& r, CommandResult& out) {
  std::string name = argStr(r.args, "network");
  if (name.empty()) name = r.target;
  if (name.empty()) return fail(out, kErrNetworkRequired);
  const std::string& socket = r.context.dockerSocket;
  DockerStatusReply existing = dockerSocketHTTPStatus("GET", "/networks/" + escapePathSegment(name), std::nullopt, socket);
  if (!existing.error && existing.status < 400) {
    out.Output = formatText(kOutNetworkExists, {name});
    return;
  }
  JsonWriter body;
  body.beginObject().key("Driver").string("bridge").key("Name").string(name).endObject();
  DockerStatusReply created = dockerSocketHTTPStatus("POST", "/networks/create", *std::move(body).finish(), socket);
  if (created.error || created.status >= 400) {
    return fail(out, formatText(kErrNetworkCreate, {name, created.status, created.error}));
  }
  out.Output = formatText(kOutNetworkCreated, {name, created.body});
}

void runRemoveContainer(const CommandRequest& r, CommandResult& out) {
  if (r.target.empty()) return fail(out, kErrTargetRequired);
  DockerStatusReply reply = dockerSocketHTTPStatus(
      "DELETE", "/containers/" + escapePathSegment(r.target) + "?force=true&v=true", std::nullopt, r.context.dockerSocket);
  if (reply.error) return fail(out, formatText(kErrRemove, {r.target, *reply.error}));
  if (reply.status < 400 || reply.status == 404) {
    out.Output = formatText(kOutRemoved, {r.target});
    return;
  }
  fail(out, formatText(kErrRemoveStatus, {r.target, reply.status}));
}

}  // namespace tarvek
