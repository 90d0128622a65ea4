#pragma once

#include <QImage>
#include <QRgb>

#include <gtest/gtest.h>

namespace vt::test {

// Whether `picture`, a square, is the application's icon as drawn at its size: the tile of the
// wizard's picture, its accent blue below the envelope, and nothing in the corners.
inline ::testing::AssertionResult isApplicationIcon(const QImage& picture) {
    const int size = picture.width();
    if (size == 0 || picture.height() != size)
        return ::testing::AssertionFailure() << "a picture of " << picture.width() << "x" << picture.height();
    const QRgb corner = picture.pixel(0, 0);
    const QRgb tile = picture.pixel(size / 2, size * 4 / 5);
    if (qAlpha(corner) != 0 || qAlpha(tile) != 255 || qBlue(tile) <= 200 || qRed(tile) >= 60)
        return ::testing::AssertionFailure() << "at " << size << " pixels: corner #" << std::hex << corner << ", tile #" << tile;
    return ::testing::AssertionSuccess();
}

}  // namespace vt::test
