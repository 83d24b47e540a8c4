// One setting of a settings record: its value with a still-default flag and
// an inherited flag.
#pragma once

template <class T>
class SettingValue {
public:
    T value;
    bool isDefault;    // never set by a directive, nor inherited
    bool isInherited;  // taken over from a more general record

    SettingValue() : value(), isDefault(true), isInherited(false) {}
    explicit SettingValue(const T& initial) : value(initial), isDefault(true), isInherited(false) {}

    // An explicit value: both flags cleared.
    void set(const T& v)
    {
        value = v;
        isDefault = false;
        isInherited = false;
    }
    // Takes over general's value when this one is still default and general's
    // is not (a default does not propagate).
    void inheritFrom(const SettingValue& general)
    {
        if (isDefault && !general.isDefault) {
            value = general.value;
            isDefault = false;
            isInherited = true;
        }
    }
    // Set here or inherited: anything but the built-in default.
    bool isExplicit() const { return !isDefault; }
};
