// "create_container": provisions a named container and starts it; a running
// container of that name with the same database settings counts as done, any
// other existing container is left alone and the command refused.
#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "commands/actions.h"
#include "commands/args.h"
#include "core/config.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/messages.h"
#include "docker/path_encoding.h"

namespace tarvek {
namespace {

constexpr char kErrTargetRequired[] = "Target (nome do container) obrigatorio";
constexpr char kErrImageRequired[] = "Argumento 'image' obrigatorio";
constexpr char kErrCpusRange[] = "Argumento 'cpus' fora do intervalo: %s";
constexpr char kErrInspectFailed[] = "Não foi possível verificar o container existente";
constexpr char kErrInspectStatus[] = "Verificação do container retornou HTTP %d";
constexpr char kErrNotRunning[] = "Container existente não está ativo; utilize a reativação explícita";
constexpr char kErrDiffers[] = "Container existente possui configuração diferente (%s); preservado";
constexpr char kErrCreate[] = "Erro ao criar container %s: %v";
constexpr char kErrCreateAfterPull[] = "Erro ao criar container %s apos pull (status %d): %v";
constexpr char kErrCreateStatus[] = "Erro ao criar container %s (status %d): %s";
constexpr char kErrStart[] = "Erro ao iniciar container %s (status %d): %v";
constexpr char kLogPulling[] = "[CreateContainer] Imagem %s ausente no node, puxando...";
constexpr char kOutCreated[] = "Container %s criado/recriado com sucesso: %s";

constexpr char kDefaultNetwork[] = "tarvek_net";
constexpr char kDefaultTimeZone[] = "America/Sao_Paulo";
constexpr char kProvisionedLabel[] = "tarvek.provisioned";

// The settings that tie a container to its database: an existing container
// whose values differ belongs to another tenant or deployment.
constexpr std::array<std::string_view, 7> kGuardedKeys = {"DB_HOST", "DB_NAME", "DB_PASS", "DB_USER",
                                                          "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD"};

// The "env" argument line by line: split at line feeds, each line trimmed of
// white space, empty lines dropped.
std::vector<std::string_view> envLines(std::string_view env) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = env.find('\n');
    std::string_view line = trimSpace(env.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    env.remove_prefix(nl + 1);
  }
  return lines;
}

// Compares the guarded keys of the requested environment with those of the
// running container; the first key whose values differ, or nothing.
std::optional<std::string> differingGuardedKey(const nlohmann::ordered_json& existingEnv, std::string_view env) {
  std::map<std::string, std::string, std::less<>> existing;
  for (const auto& entry : existingEnv) {
    const auto& text = entry.get_ref<const std::string&>();
    size_t eq = text.find('=');
    if (eq != std::string::npos) existing[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (std::string_view line : envLines(env)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (std::find(kGuardedKeys.begin(), kGuardedKeys.end(), key) == kGuardedKeys.end()) continue;
    auto it = existing.find(key);
    std::string_view have = it == existing.end() ? std::string_view() : std::string_view(it->second);
    if (line.substr(eq + 1) != have) return std::string(key);
  }
  return std::nullopt;
}

// The existing container, when it is running and its database settings match
// the request: the output (its Id) or the refusal.
void checkExisting(std::string_view body, std::string_view env, CommandResult& out) {
  auto doc = parseFirstJsonValue(body);
  const nlohmann::ordered_json* id = doc ? findJsonMember(*doc, "Id") : nullptr;
  const nlohmann::ordered_json* config = doc ? findJsonMember(*doc, "Config") : nullptr;
  const nlohmann::ordered_json* state = doc ? findJsonMember(*doc, "State") : nullptr;
  const nlohmann::ordered_json* running = state ? findJsonMember(*state, "Running") : nullptr;
  const nlohmann::ordered_json* existingEnv = config ? findJsonMember(*config, "Env") : nullptr;
  // Members of another kind mean the reply cannot be trusted to describe the
  // container; it is refused like one that is not running.
  bool envFits = !existingEnv || existingEnv->is_null() ||
                 (existingEnv->is_array() &&
                  std::all_of(existingEnv->begin(), existingEnv->end(), [](const auto& e) { return e.is_string(); }));
  bool configFits = !config || config->is_null() || config->is_object();
  if (!doc || !id || !id->is_string() || id->get_ref<const std::string&>().empty() || !running ||
      !running->is_boolean() || !running->get<bool>() || !envFits || !configFits) {
    return fail(out, kErrNotRunning);
  }
  static const nlohmann::ordered_json kNoEnv = nlohmann::ordered_json::array();
  const auto& entries = existingEnv && existingEnv->is_array() ? *existingEnv : kNoEnv;
  if (auto key = differingGuardedKey(entries, env)) return fail(out, formatText(kErrDiffers, {*key}));
  out.Output = id->get<std::string>();
}

struct CreateArgs {
  std::string image, network, env, tz, volumes, cpus, ramLimit, ports;
};

std::vector<std::string> binds(std::string_view volumes) {
  std::vector<std::string> out;
  auto doc = parseJsonLimited<nlohmann::json>(volumes, /*strict=*/true);
  if (!doc || !doc->is_object()) return out;
  // An object's members come in ascending byte order of the host path.
  for (const auto& [hostPath, mount] : doc->items()) {
    if (!mount.is_object()) return {};
    std::string bind, mode;
    for (auto [name, into] : {std::pair{"bind", &bind}, std::pair{"mode", &mode}}) {
      auto it = mount.find(name);
      if (it == mount.end() || it->is_null()) continue;
      if (!it->is_string()) return {};
      *into = it->get<std::string>();
    }
    out.push_back(hostPath + ":" + bind + ":" + (mode.empty() ? "rw" : mode));
  }
  return out;
}

// "ports" when it is a JSON object with members that can be written back.
std::optional<nlohmann::json> portBindings(std::string_view ports) {
  auto doc = parseJsonLimited<nlohmann::json>(ports, /*strict=*/true);
  if (!doc || !doc->is_object() || doc->empty() || !encodeJson(*doc)) return std::nullopt;
  return doc;
}

// The create request's body, members in ascending name order; an error when
// the "cpus" count is beyond what the Engine's limit can hold.
Result<std::string> encodeCreateBody(const CreateArgs& s) {
  std::optional<int64_t> nanoCPUs;
  if (double count = readCpus(s.cpus); count > 0) {
    nanoCPUs = cpusToNanoCPUs(count);
    if (!nanoCPUs) return Error{formatText(kErrCpusRange, {s.cpus})};
  }
  auto ports = portBindings(s.ports);

  JsonWriter w;
  w.beginObject();
  w.key("Env").beginArray();
  for (std::string_view line : envLines(s.env)) w.string(line);
  w.string("TZ=" + (s.tz.empty() ? std::string(kDefaultTimeZone) : s.tz));
  w.endArray();
  w.key("ExposedPorts").beginObject();
  if (ports) {
    for (const auto& [port, bindings] : ports->items()) w.key(port).beginObject().endObject();
  }
  w.endObject();
  w.key("HostConfig").beginObject();
  w.key("Binds").beginArray();
  for (const auto& bind : binds(s.volumes)) w.string(bind);
  w.endArray();
  if (!s.ramLimit.empty()) w.key("Memory").integer(ramToBytes(s.ramLimit));
  if (nanoCPUs) w.key("NanoCPUs").integer(*nanoCPUs);
  w.key("NetworkMode").string(s.network.empty() ? std::string(kDefaultNetwork) : s.network);
  if (ports) w.key("PortBindings").value(*ports);
  w.key("RestartPolicy").beginObject().key("Name").string("always").endObject();
  w.endObject();
  w.key("Image").string(s.image);
  w.key("Labels").beginObject().key(kProvisionedLabel).string("true").endObject();
  w.endObject();
  // Every number in it is an integer or came from a parsed document.
  return *std::move(w).finish();
}

}  // namespace

void runCreateContainer(const CommandRequest& r, CommandResult& out) {
  CreateArgs wanted{argStr(r.args, "image"),   argStr(r.args, "network"), argStr(r.args, "env"),
                  argStr(r.args, "tz"),      argStr(r.args, "volumes"), argStr(r.args, "cpus"),
                  argStr(r.args, "ram_limit"), argStr(r.args, "ports")};
  if (r.target.empty()) return fail(out, kErrTargetRequired);
  if (wanted.image.empty()) return fail(out, kErrImageRequired);
  const std::string& socket = r.context.dockerSocket;
  const std::string path = "/containers/" + escapePathSegment(r.target);

  auto existing = dockerSocketHTTPStatus("GET", path + "/json", std::nullopt, socket);
  if (!existing) return fail(out, kErrInspectFailed);
  if (existing->status == 200) return checkExisting(existing->body, wanted.env, out);
  if (existing->status != 404) return fail(out, formatText(kErrInspectStatus, {existing->status}));

  Result<std::string> body = encodeCreateBody(wanted);
  if (!body) return fail(out, body.error().message);
  const std::string createPath = "/containers/create?name=" + escapeQueryComponent(r.target);
  auto created = dockerSocketHTTPStatus("POST", createPath, body.value(), socket);
  if (!created) return fail(out, formatText(kErrCreate, {r.target, created.error()}));
  if (created->status >= 400) {
    bool missingImage = created->body.find("No such image") != std::string::npos ||
                        created->body.find("pull access denied") != std::string::npos;
    if (!missingImage) return fail(out, formatText(kErrCreateStatus, {r.target, created->status, created->body}));
    logf(kLogPulling, {wanted.image});
    // The pull's own outcome shows in the second create; its progress stream
    // is read to its end and dropped.
    (void)dockerSocketHTTPStream("POST", "/images/create?fromImage=" + escapeQueryComponent(wanted.image),
                                 [](std::string_view) { return true; }, socket);
    created = dockerSocketHTTPStatus("POST", createPath, body.value(), socket);
    if (!created || created->status >= 400) {
      return fail(out, formatText(kErrCreateAfterPull, {r.target, created ? created->status : 0L, created}));
    }
  }

  auto started = dockerSocketHTTPStatus("POST", path + "/start", std::nullopt, socket);
  if (!started || started->status >= 400) {
    return fail(out, formatText(kErrStart, {r.target, started ? started->status : 0L, started}));
  }
  out.Output = formatText(kOutCreated, {r.target, created->body});
}

}  // namespace tarvek
