#pragma once
// Layout constraints reduced to what screens change at run time: a constant (a top
// distance, a height) that the owning view applies in its next layout pass. Setting
// the constant marks the owner for layout; layoutIfNeeded() then applies it.
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace ui {

class LayoutConstraint {
public:
    using Apply = std::function<void(double constant)>;
    LayoutConstraint(std::weak_ptr<View> owner, double constant, Apply apply)
        : owner_(std::move(owner)), constant_(constant), apply_(std::move(apply)) {}

    double constant() const { return constant_; }
    void setConstant(double c) {
        constant_ = c;
        if (auto o = owner_.lock()) o->setNeedsLayout();
    }
    void apply() const {
        if (apply_) apply_(constant_);
    }

private:
    std::weak_ptr<View> owner_;
    double constant_;
    Apply apply_;
};
using LayoutConstraintPtr = std::shared_ptr<LayoutConstraint>;

// A view that applies its constraints when it lays out its subviews.
class ConstrainedView : public View {
public:
    using View::View;
    // A constraint owned by this view: `apply` moves or sizes subviews for a constant.
    LayoutConstraintPtr addConstraint(double constant, LayoutConstraint::Apply apply) {
        auto c = std::make_shared<LayoutConstraint>(std::static_pointer_cast<View>(shared_from_this()), constant,
                                                    std::move(apply));
        constraints_.push_back(c);
        setNeedsLayout();
        return c;
    }
    void layoutSubviews() override {
        for (auto& c : constraints_) c->apply();
    }

private:
    std::vector<LayoutConstraintPtr> constraints_;
};

}  // namespace ui
