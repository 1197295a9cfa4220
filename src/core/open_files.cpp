/*
 * Turns paths from outside into page events in two steps. The first asks the file system about
 * each non-empty path and records a verdict, the second waits for the window's context and sends
 * one event per verdict in input order. An empty refusal is what marks a file to open.
 */
#include "core/open_files.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/doc_types.h"
#include "core/kivo_app.h"

namespace kivo::core {

std::vector<OpenDecision> DecideOpens(const std::vector<std::string>& paths,
                                      const std::string& working_directory) {
  namespace fs = std::filesystem;
  std::vector<OpenDecision> out;
  for (const std::string& given : paths) {
    if (given.empty()) continue;
    fs::path p(given);
    std::error_code ec;
    if (p.is_relative()) {
      p = working_directory.empty() ? fs::absolute(p, ec) : fs::path(working_directory) / p;
    }
    OpenDecision d{p.lexically_normal().string(), ""};
    // The error_code form reports trouble without throwing, and the single result answers both
    // questions below, so existence and folder are judged from the same moment.
    const fs::file_status st = fs::status(d.path, ec);
    if (!fs::exists(st)) {
      d.refusal = "not_found";
    } else if (fs::is_directory(st)) {
      d.refusal = "is_directory";
    } else if (!FindDocType(d.path)) {
      d.refusal = "unsupported";
    }
    out.push_back(std::move(d));
  }
  return out;
}

void OpenFiles(const std::vector<std::string>& paths, const std::string& working_directory) {
  std::vector<OpenDecision> decisions = DecideOpens(paths, working_directory);
  // Returning before WaitCtx means that a list of nothing but empty paths neither waits for the
  // window nor brings it forward.
  if (decisions.empty()) return;
  shell::Context* ctx = App().WaitCtx();
  for (const OpenDecision& d : decisions) {
    if (d.refusal.empty()) {
      shell::EmitEvent(ctx, "PluginOpenFile", nlohmann::json::array({"md", d.path}));
    } else {
      shell::EmitEvent(ctx, "openFileRefused", nlohmann::json::array({d.path, d.refusal}));
    }
  }
  shell::PresentWindow(ctx);
}

}  // namespace kivo::core
