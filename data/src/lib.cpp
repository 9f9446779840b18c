// The data library: tables, binning and canary columns.
