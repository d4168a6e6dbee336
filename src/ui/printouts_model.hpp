#pragma once
// The journal's printouts as a table: time, order, what, printer, state. Rows keep their ids, so a
// refresh that changes only states keeps the operator's selection.
#include <QAbstractTableModel>

#include <vector>

#include "watcher/journal.hpp"

namespace mb::ui {

class PrintoutsModel : public QAbstractTableModel {
public:
    enum Column { time, order, what, printer, state, columns };
    // The printout's journal id, on every cell.
    static constexpr int IdRole = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void set_rows(std::vector<JournalPrintout> rows);
    const JournalPrintout* at(int row) const;
    const JournalPrintout* by_id(std::int64_t id) const;

private:
    std::vector<JournalPrintout> rows_;
};

}  // namespace mb::ui
