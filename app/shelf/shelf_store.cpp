#include "shelf_store.h"

#include "platform/log.h"

namespace velta {

void ShelfStore::add(const QList<QUrl> &urls)
{
    qCInfo(lcApp) << "the shelf is not available yet;" << urls.size() << "file(s) not kept";
}

} // namespace velta
