// "update_resources": new CPU and memory limits in place, or a new worker
// count by recreating the container from its own inspected configuration.
#include "commands/actions.h"
#include "commands/args.h"
#include "commands/container_config.h"
#include "core/config.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "docker/path_encoding.h"

namespace tarvek {
namespace {

constexpr char kErrCpusRange[] = "Argumento 'cpus' fora do intervalo: %s";
constexpr char kErrInspect[] = "Erro ao inspecionar container: %v";
constexpr char kErrEncode[] = "Configuração do container não pode ser regravada: número fora do intervalo";
constexpr char kLogRecreate[] = "[Agent] Recriando container %s para aplicar nova env WORKERS...";
constexpr char kErrStop[] = "Erro ao parar container: %v";
constexpr char kErrRemove[] = "Erro ao remover container: %v";
constexpr char kErrRecreate[] = "Erro ao recriar container: %v";
constexpr char kErrStartRecreated[] = "Erro ao iniciar container recriado: %v";
constexpr char kLogRestored[] = "[Agent] Container %s restaurado com a configuração original";
constexpr char kLogNotRestored[] = "[Agent] Container %s não pôde ser restaurado: %v";
constexpr char kLogRestarted[] = "[Agent] Container %s iniciado novamente após falha na remoção";
constexpr char kLogNotRestarted[] = "[Agent] Container %s não pôde ser iniciado novamente: %v";
constexpr char kOutRecreated[] = "Container %s recriado com sucesso com novos limites. Detalhes: %s";
constexpr char kOutUpdated[] = "Limites atualizados: %s. Detalhes: %s";

// Whether the Engine accepted one request: the transport's error, or the
// Engine's refusal with its status and reply, when it did not.
// Below 400 is accepted, 304 (already stopped, already started) included.
Result<void> accepted(const Result<DockerReply>& reply) {
  if (!reply) return reply.error();
  if (reply->status >= 400) return Error{engineRefusal(*reply)};
  return {};
}

// Only the limits the command asked for. An absent value is left out of the in-place update body
// and left untouched in the recreated configuration.
struct Limits {
  std::optional<int64_t> memory;
  std::optional<int64_t> nanoCPUs;
};

// Stops, deletes and recreates the container under the same name from recreateBody, then starts
// it. A failed delete restarts the stopped container. A failed create recreates the container from
// restoreBody and starts it. In both cases the failing step's error becomes the command's error,
// and the recovery's outcome goes only to the log. A failed start of the new container is not
// rolled back.
void recreate(const CommandRequest& r, CommandResult& out, const std::string& recreateBody,
              const std::string& restoreBody) {
  const std::string& socket = r.context.dockerSocket;
  const std::string path = "/containers/" + escapePathSegment(r.target);
  auto start = [&] { return accepted(dockerSocketHTTPStatus("POST", path + "/start", std::nullopt, socket)); };
  auto create = [&](const std::string& body) {
    return dockerSocketHTTPStatus("POST", "/containers/create?name=" + escapeQueryComponent(r.target), body, socket);
  };

  logf(kLogRecreate, {r.target});
  // A stop answered 304 (already stopped) counts as accepted, so a stopped container still goes on
  // to removal.
  if (auto stopped = accepted(dockerSocketHTTPStatus("POST", path + "/stop", std::nullopt, socket)); !stopped) {
    return fail(out, formatText(kErrStop, {stopped}));
  }
  if (auto removed = accepted(dockerSocketHTTPStatus("DELETE", path, std::nullopt, socket)); !removed) {
    // The container is still there, stopped: bring it back up as it was.
    if (auto started = start(); !started) {
      logf(kLogNotRestarted, {r.target, started});
    } else {
      logf(kLogRestarted, {r.target});
    }
    return fail(out, formatText(kErrRemove, {removed}));
  }

  // The reply is kept whole because its body becomes part of the success output.
  auto created = create(recreateBody);
  if (auto made = accepted(created); !made) {
    // No container of that name exists now: put the original one back.
    Result<void> restored = accepted(create(restoreBody));
    // The restored container is started only if its create was accepted. Otherwise the create's
    // error is the one logged.
    if (restored) restored = start();
    if (!restored) {
      logf(kLogNotRestored, {r.target, restored});
    } else {
      logf(kLogRestored, {r.target});
    }
    return fail(out, formatText(kErrRecreate, {made}));
  }
  if (auto started = start(); !started) return fail(out, formatText(kErrStartRecreated, {started}));
  out.Output = formatText(kOutRecreated, {r.target, created->body});
}

// Sends only the requested limits to the Engine's update endpoint. With neither limit set, the
// body is an empty object.
void updateInPlace(const CommandRequest& r, CommandResult& out, const Limits& limits) {
  JsonWriter body;
  body.beginObject();
  if (limits.memory) body.key("Memory").integer(*limits.memory);
  if (limits.nanoCPUs) body.key("NanoCPUs").integer(*limits.nanoCPUs);
  body.endObject();
  auto reply = dockerSocketHTTPStatus("POST", "/containers/" + escapePathSegment(r.target) + "/update",
                                      *std::move(body).finish(), r.context.dockerSocket);
  // The Engine's refusal text goes out as it is, without the prefix that the recreate steps add.
  if (auto updated = accepted(reply); !updated) return fail(out, updated.error().message);
  out.Output = formatText(kOutUpdated, {r.target, reply->body});
}

}  // namespace

// Parses the limits first, so bad input fails before the Engine is touched. It then inspects the
// container. With no workers argument, or no Config section in the reply, it applies CPU and
// memory in place. Otherwise it recreates the container with the new WORKERS env and the edited
// HostConfig.
void runUpdateResources(const CommandRequest& r, CommandResult& out) {
  const std::string workers = argStr(r.args, "workers");
  const std::string cpus = argStr(r.args, "cpus");
  const std::string ramLimit = argStr(r.args, "ram_limit");

  Limits limits;
  // A count of zero or less, as readCpus gives for an empty argument, leaves CPUs unchanged. A
  // positive count that cpusToNanoCPUs cannot convert fails the command.
  if (double count = readCpus(cpus); count > 0) {
    limits.nanoCPUs = cpusToNanoCPUs(count);
    if (!limits.nanoCPUs) return fail(out, formatText(kErrCpusRange, {cpus}));
  }
  // Any non-empty ram_limit is converted and used; nothing here checks its range.
  if (!ramLimit.empty()) limits.memory = ramToBytes(ramLimit);

  auto inspect = dockerSocketHTTPStatus("GET", "/containers/" + escapePathSegment(r.target) + "/json", std::nullopt,
                                        r.context.dockerSocket);
  if (!inspect) return fail(out, formatText(kErrInspect, {inspect.error()}));
  // An Engine refusal, such as 404 for an unknown name, ends the command with the Engine's own
  // text.
  if (inspect->status >= 400) return fail(out, engineRefusal(*inspect));
  // A cut-off configuration must not become the container's new one.
  if (inspect->bodyError) return fail(out, formatText(kErrInspect, {*inspect->bodyError}));

  InspectedConfig inspected = decodeInspectedConfig(inspect->body);
  // Keeps the configuration as inspected, before any edit; restoreBody is written from it.
  const InspectedConfig original = inspected;
  // With no HostConfig in the reply, the limits still reach an in-place update, but a recreate
  // carries none of them.
  if (inspected.hostConfig) {
    if (limits.nanoCPUs) setMemberFoldingCase(*inspected.hostConfig, "NanoCPUs", *limits.nanoCPUs);
    if (limits.memory) setMemberFoldingCase(*inspected.hostConfig, "Memory", *limits.memory);
  }
  // On this path the HostConfig edits above go unused, because updateInPlace builds its own body
  // from limits.
  if (workers.empty() || !inspected.config) return updateInPlace(r, out, limits);

  setWorkersEnv(*inspected.config, workers);
  // Both bodies are written before anything is stopped, so a configuration
  // that cannot be written back never costs the container.
  auto recreateBody = encodeCreateFromInspect(inspected);
  auto restoreBody = encodeCreateFromInspect(original);
  if (!recreateBody || !restoreBody) return fail(out, kErrEncode);
  recreate(r, out, *recreateBody, *restoreBody);
}

}  // namespace tarvek
