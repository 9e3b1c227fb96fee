/*
 * Asks PAM whether a password is that of the user running the process. check() looks up the user,
 * gets the libpam functions and runs one transaction, in which converse() hands the password to
 * PAM when prompted. The caller's buffer is wiped on either way out, and the PAM status is reduced
 * to accepted, rejected or unavailable.
 */
#include "platform/linux/system/pam_password_check.h"

#include "platform/late_library.h"

#include <QFileInfo>

#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velta {

void wipeSecret(QByteArray &secret)
{
    if (secret.isEmpty())
        return;
    // data() detaches, so a shared copy elsewhere is not the one wiped: callers keep one.
    explicit_bzero(secret.data(), size_t(secret.size()));
    secret.clear();
}

namespace {

// Answers every hidden prompt with the password; PAM frees (and wipes) the replies.
int converse(int count, const struct pam_message **messages, struct pam_response **replies, void *data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    // Zeroed, so a message without an answer keeps a null reply and the cleanup below can tell
    // which were filled. It comes from calloc because PAM releases it with free().
    auto *answer = static_cast<pam_response *>(calloc(size_t(count), sizeof(pam_response)));
    if (!answer)
        return PAM_BUF_ERR;
    const char *password = static_cast<const char *>(data);
    for (int i = 0; i < count; ++i) {
        // Visible prompts and plain messages get an empty reply, so the password goes only to
        // prompts with echo off.
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF)
            continue;
        answer[i].resp = strdup(password);
        if (!answer[i].resp) {
            // On an error PAM does not take the replies, so the copies made so far are wiped and
            // freed here: a failure at message 2 clears 0 and 1.
            for (int j = 0; j < i; ++j) {
                if (answer[j].resp) {
                    explicit_bzero(answer[j].resp, strlen(answer[j].resp));
                    free(answer[j].resp);
                }
            }
            free(answer);
            return PAM_BUF_ERR;
        }
    }
    *replies = answer;
    return PAM_SUCCESS;
}

QByteArray currentUser()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    // Copied, since pw_name points into the local buffer.
    return QByteArray(found->pw_name);
}

// libpam, with the audit and capability libraries it brings, is loaded at the first check:
// only the lock's password needs it.
struct PamCalls {
    decltype(&pam_start) start = Platform::lateFunction<decltype(pam_start)>("libpam.so.0", "pam_start");
    decltype(&pam_authenticate) authenticate =
        Platform::lateFunction<decltype(pam_authenticate)>("libpam.so.0", "pam_authenticate");
    decltype(&pam_end) end = Platform::lateFunction<decltype(pam_end)>("libpam.so.0", "pam_end");
};

const PamCalls *pamCalls()
{
    // Looked up once per process, so a failed lookup is remembered too.
    static const PamCalls calls;
    return calls.start && calls.authenticate && calls.end ? &calls : nullptr;
}

} // namespace

PamPasswordCheck::PamPasswordCheck(QString service)
    : m_service(std::move(service))
{
}

PasswordVerdict PamPasswordCheck::check(QByteArray &password)
{
    const QByteArray user = currentUser();
    // A password holding a NUL could never be typed; PAM would see only its head.
    const PamCalls *pam = pamCalls();
    if (user.isEmpty() || !pam || password.contains('\0')) {
        wipeSecret(password);
        // A missing user or library means no check could be made, while a NUL means the password
        // itself is wrong.
        return user.isEmpty() || !pam ? PasswordVerdict::unavailable : PasswordVerdict::rejected;
    }
    // PAM reads the password through this pointer during authentication, so the wipe has to wait
    // until the transaction has ended.
    pam_conv conversation{&converse, password.data()};
    pam_handle_t *handle = nullptr;
    int status = pam->start(m_service.toUtf8().constData(), user.constData(), &conversation, &handle);
    // The flag makes PAM refuse an account that has no password set.
    if (status == PAM_SUCCESS)
        status = pam->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (handle)
        pam->end(handle, status);
    wipeSecret(password);
    switch (status) {
    case PAM_SUCCESS:
        return PasswordVerdict::accepted;
    // These say that the credentials were turned down; other errors say nothing about the
    // password.
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
        return PasswordVerdict::rejected;
    default:
        return PasswordVerdict::unavailable;
    }
}

QString PamPasswordCheck::standardService(const QString &serviceDir)
{
    return QFileInfo::exists(serviceDir + QStringLiteral("/velta")) ? QStringLiteral("velta") : QStringLiteral("login");
}

} // namespace velta
