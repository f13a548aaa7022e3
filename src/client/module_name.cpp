// The module name that registration stores and every other part of the
// library reads (file names, log texts, the registration record).
#include <techsupport/tech_client.h>

extern "C" {

TECHSUPPORT_API char g_tech_mdl_name[33] = {};

}  // extern "C"
