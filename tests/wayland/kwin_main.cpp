/*
 * Defines the session pointer the kwin tests share and starts them through runInSession.
 */
#include "kwin_test.h"
#include "session_main.h"

namespace velta::test {

KWinSession *kwinSession = nullptr;

} // namespace velta::test

int main(int argc, char **argv)
{
    return velta::test::runInSession(argc, argv, velta::test::kwinSession);
}
