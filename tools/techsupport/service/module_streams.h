// The modules' connections and the dump-file registrations: read as they
// come, within a budget per wake-up, into the registry of modules and the
// registrations of files; a running collection gets the modules' messages.
#pragma once

#include <cstdint>
#include <string>

#include "registry/dump_registrations.h"
#include "registry/registry.h"
#include "service/connection_set.h"
#include "service/connections.h"
#include "service/service_log.h"

namespace ts::svc {

class Collection;

class ModuleStreams {
public:
    ModuleStreams(ConnectionSet &connections, ServiceLog &log, Registry &registry,
                  DumpRegistrations &registrations)
        : connections_(connections), log_(log), registry_(registry), registrations_(registrations)
    {
    }

    // What c sent since the last read; running is the collection that
    // runs, or null.
    void read(ModuleConnection &c, Collection *running);
    void read(DumpConnection &c);
    // c has closed: its module is away.
    void closed(const ModuleConnection &c);
    // Gives back the memory that the modules' decoders grew.
    void release_buffers();

private:
    // False when the connection must go.
    bool module_item(ModuleConnection &c, const ModuleStreamDecoder::Item &item,
                     Collection *running);
    void dump_registered(const DumpConnection &c, const std::string &file);

    ConnectionSet &connections_;
    ServiceLog &log_;
    Registry &registry_;
    DumpRegistrations &registrations_;
};

}  // namespace ts::svc
