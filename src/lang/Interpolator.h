#pragma once

class String;
class StringDsc;

// Replaces '$name' and '${name}' in a text by the values of getVariable();
// "$$" stands for one '$'.
class Interpolator {
public:
    virtual String getVariable(const StringDsc& name) = 0;
    virtual ~Interpolator() = default;

    // Rewrites text in place; left unchanged when getVariable throws.
    void interpolate(String& text);
};
