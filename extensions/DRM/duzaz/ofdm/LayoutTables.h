#pragma once
// Layout data of robustness modes A-D (ETSI ES 201 980): gain reference phase parameters,
// boosted carriers, frequency and time references, FAC positions.
struct CLayoutMode {
    int iQ;
    int W[5][10];          // rows n = 0..y-1, columns m
    int Z[5][10];
    int Boosted[6][4];     // per occupancy
    int BoostedValid[6];   // occupancy has boosted carriers (C, D: only 3 and 5)
    int FreqRef[3][2];     // carrier, phase 0..1023
    int iNumTimeRef;
    int TimeRef[21][2];    // carrier, phase
    int FAC[65][2];        // symbol within the frame, carrier
};
extern const CLayoutMode LayoutModes[4];
