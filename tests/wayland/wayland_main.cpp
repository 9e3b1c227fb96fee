/*
 * Runs the gtest cases inside a SwaySession that runInSession() creates and publishes.
 */
#include "session_main.h"
#include "wayland_session.h"

namespace velta::test {

SwaySession *swaySession = nullptr;

} // namespace velta::test

int main(int argc, char **argv)
{
    return velta::test::runInSession(argc, argv, velta::test::swaySession);
}
