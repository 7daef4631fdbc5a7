#pragma once

// Every line edit of the program, from now on, reads to assistive technology as its whole
// text in one run of attributes.
void installAccessibleLineEdits();
