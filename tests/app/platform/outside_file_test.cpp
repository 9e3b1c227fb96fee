/*
 * Exercises the capped file read on real files in a temporary folder: special files that could
 * block or never end, then a regular file, a link to it and a missing path. Failures are checked
 * by their kind, so each refusal has to happen for the expected reason.
 */
#include "platform/outside_file.h"
#include "platform/log.h"

#include "support/hostile_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using namespace velta;
using OutsideFailure = OutsideFile::Failure;

TEST(OutsideFile, SpecialFilesAreRefusedAtOnce)
{
    QTemporaryDir dir;
    test::SpecialFiles specials(dir.path(), QStringLiteral(".dat"));
    const std::map<std::string, OutsideFailure> expected{
        {"fifo", OutsideFailure::notRegular},   {"zero", OutsideFailure::notRegular},    {"socket", OutsideFailure::notRegular},
        {"folder", OutsideFailure::notRegular}, {"dangling", OutsideFailure::missing}, {"sparse", OutsideFailure::tooLarge},
    };
    // A new kind of special file needs an entry in the map above, or at() throws.
    for (const auto &special : specials.all()) {
        SCOPED_TRACE(special.kind);
        // An empty optional stands for a read that did not end in time. The path is captured by
        // value, so the job does not lean on the loop variable.
        const std::optional<OutsideFile> read =
            test::endsWithin([path = special.path] { return OutsideFile::read(path, 32 * 1024 * 1024); });
        ASSERT_TRUE(read.has_value()) << "the read hangs";
        EXPECT_EQ(read->failure, expected.at(special.kind));
        EXPECT_TRUE(read->bytes.isEmpty());
        EXPECT_TRUE(read->error.startsWith(logText(special.path))) << read->error.toStdString();
    }
}

TEST(OutsideFile, ReadsARegularFileUpToItsCapAndLinksOnlyWhenTaken)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray text(600 * 1024, 'x'); // more than one step of the read
    file.write(text);
    file.close();
    const QString link = dir.filePath(QStringLiteral("enlace.txt"));
    ASSERT_TRUE(QFile::link(path, link));

    const OutsideFile whole = OutsideFile::read(path, text.size());
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(whole.bytes, text);
    EXPECT_EQ(whole.size, text.size());
    EXPECT_GT(whole.mtimeNs, 0);
    // The cap is inclusive: 614,400 bytes pass with a cap of 614,400 and are refused with 614,399.
    EXPECT_EQ(OutsideFile::read(path, text.size() - 1).failure, OutsideFailure::tooLarge);
    EXPECT_EQ(OutsideFile::read(link, text.size()).bytes, text);
    // Links are followed by default; when refused, a link reports notRegular even though its
    // target is a regular file.
    EXPECT_EQ(OutsideFile::read(link, text.size(), OutsideFile::Links::refuse).failure, OutsideFailure::notRegular);
    EXPECT_EQ(OutsideFile::read(dir.filePath(QStringLiteral("no")), 10).failure, OutsideFailure::missing);
}
