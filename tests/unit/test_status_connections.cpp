// Tests of the status connections listing.
