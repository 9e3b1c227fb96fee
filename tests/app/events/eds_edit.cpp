// Changes the calendar service's personal calendar, as another program would, on the
// session bus it is given:
//   eds_edit add VEVENT_TEXT   -> adds the event (a VEVENT component with its UID)
//   eds_edit remove UID        -> removes every occurrence of the event
// Exits 0 when the service took the change.
#include <libecal/libecal.h>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0))
        return 2;
    GError *error = nullptr;
    ESourceRegistry *registry = e_source_registry_new_sync(nullptr, &error);
    if (!registry) {
        std::fprintf(stderr, "registry: %s\n", error->message);
        return 1;
    }
    ESource *source = e_source_registry_ref_builtin_calendar(registry);
    // No wait for the connected state: a local calendar needs none.
    EClient *client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, guint32(-1), nullptr, &error);
    bool ok = false;
    if (client && std::strcmp(argv[1], "add") == 0) {
        ICalComponent *event = i_cal_component_new_from_string(argv[2]);
        ok = event && e_cal_client_create_object_sync(E_CAL_CLIENT(client), event, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                                      nullptr, &error);
        g_clear_object(&event);
    } else if (client) {
        ok = e_cal_client_remove_object_sync(E_CAL_CLIENT(client), argv[2], nullptr, E_CAL_OBJ_MOD_ALL,
                                             E_CAL_OPERATION_FLAG_NONE, nullptr, &error);
    }
    if (error)
        std::fprintf(stderr, "%s\n", error->message);
    g_clear_error(&error);
    g_clear_object(&client);
    g_object_unref(source);
    g_object_unref(registry);
    return ok ? 0 : 1;
}
