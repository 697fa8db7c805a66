#pragma once
// Start-up steps after logging: the one place that connects the packages to each other. Each
// package that reaches others takes a struct of its collaborators (its Deps) once, here.
#include <string>

#include "config/config.h"

namespace wiring {

// The local command interface's handlers (both modes: the client needs the request ids).
void InitRest();

void StartCatalogue(const std::string& store_root);
void StartControlChannel(const config::WssConnConfig& wssconn);
void StartLocalInterface(const config::restApiConfig& restapi);

}  // namespace wiring
