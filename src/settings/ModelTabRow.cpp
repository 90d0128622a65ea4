/*
 * Turns a variant's fixed data into texts for one list row and holds the changeable part as a
 * single State, replaced as a whole.
 */
#include "settings/ModelTabRow.h"

namespace vt {

ModelTabRow::ModelTabRow(ModelVariant variant, QObject* parent) : QObject(parent), variant_(variant) {}

QString ModelTabRow::variant() const { return QString::fromUtf8(variant_.rawValue()); }
QString ModelTabRow::name() const { return QString::fromStdString(variant_.displayName()); }
QString ModelTabRow::description() const { return QString::fromUtf8(variant_.subtitle()); }
QString ModelTabRow::source() const { return QString::fromStdString(variant_.repositoryID()); }
QString ModelTabRow::size() const { return QString::fromUtf8(variant_.downloadSizeText()); }
QString ModelTabRow::memory() const { return QString::fromUtf8(variant_.memoryText()) + QStringLiteral(" RAM"); }

void ModelTabRow::setState(State state) {
    // A refresh that leaves every field equal stops here; otherwise one signal covers all the
    // fields.
    if (state == state_) return;
    state_ = std::move(state);
    emit changed();
}

}  // namespace vt
