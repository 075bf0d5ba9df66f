// A flat panel with one-pixel outer and inner bevels and a fill colour.
#pragma once

#include <QColor>
#include <QWidget>

namespace pulsefold {

class BevelPanel : public QWidget {
 public:
  enum class Bevel { None, Raised, Lowered };
  BevelPanel(QWidget* parent, Bevel outer, Bevel inner, const QColor& fill);
  void SetColor(const QColor& c);
  QColor color() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Bevel outer_, inner_;
  QColor fill_;
};

}  // namespace pulsefold
