// Places in degrees on the tiles' world: the projection both ways, and places as people write
// or paste them.
#include <cmath>

#include <gtest/gtest.h>

#include "tiles/geo_position.h"

// The bounds themselves count as inside: -90, 180 is accepted, while 90.0001 and -180.5 are
// refused. Plain text needs a comma or a space between exactly two numbers. The geo: form insists
// on the comma, and a numeric altitude or ;parameters after the pair are accepted and dropped.
TEST(GeoPosition, ThePlacesPeopleWriteOrPaste)
{
    struct Case {
        const char* text;
        bool ok;
        double latitude, longitude;
    } cases[] = {
        {"51.5, -0.12", true, 51.5, -0.12},
        {"51.5,-0.12", true, 51.5, -0.12},
        {"  51.5   -0.12  ", true, 51.5, -0.12},
        {"+51.5, +0.12", true, 51.5, 0.12},
        {"geo:40.7128,-74.006", true, 40.7128, -74.006},
        {"GEO:40.7128,-74.006", true, 40.7128, -74.006},
        {"geo:40.7128,-74.006,12.5", true, 40.7128, -74.006},
        {"geo:40.7128,-74.006;u=35;crs=wgs84", true, 40.7128, -74.006},
        {"geo:40.7128,-74.006,12;u=35", true, 40.7128, -74.006},
        {"-90, 180", true, -90, 180},
        {"90.0001, 0", false, 0, 0},
        {"0, -180.5", false, 0, 0},
        {"51.5", false, 0, 0},
        {"51.5-0.12", false, 0, 0},
        {"geo:51.5 -0.12", false, 0, 0},
        {"geo:51.5,-0.12,x", false, 0, 0},
        {"51.5, -0.12, 3", false, 0, 0},
        {"1e2, 3", false, 0, 0},
        {"nan, 0", false, 0, 0},
        {"north, west", false, 0, 0},
        {"", false, 0, 0},
        {"geo:", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Preset to 7, 7, which no accepted row yields, so a refused text is also shown to leave
        // the caller's point untouched.
        GeoPoint point{7, 7};
        EXPECT_EQ(ParseGeoPoint(c.text, point), c.ok) << c.text;
        EXPECT_DOUBLE_EQ(point.latitude, c.ok ? c.latitude : 7) << c.text;
        EXPECT_DOUBLE_EQ(point.longitude, c.ok ? c.longitude : 7) << c.text;
    }
}

TEST(GeoPosition, TheProjectionBothWaysAndTheTextReadBack)
{
    EXPECT_DOUBLE_EQ(WorldFractionX(-180), 0);
    // Longitude maps linearly, (longitude + 180) / 360, so 0 gives 180 / 360 = 0.5.
    EXPECT_DOUBLE_EQ(WorldFractionX(0), 0.5);
    EXPECT_NEAR(WorldFractionY(0), 0.5, 1e-12);
    EXPECT_NEAR(WorldFractionY(kMaxLatitude), 0, 1e-9);
    // The Mercator formula runs to infinity at the pole, so 90 must land on the same top edge as
    // kMaxLatitude.
    EXPECT_NEAR(WorldFractionY(90), 0, 1e-9);
    for (double latitude : {-85.0, -40.0, 0.0, 12.5, 51.5, 85.0}) {
        EXPECT_NEAR(LatitudeAt(WorldFractionY(latitude)), latitude, 1e-9) << latitude;
        for (double longitude : {-179.5, -0.12, 151.2093}) {
            EXPECT_NEAR(LongitudeAt(WorldFractionX(longitude)), longitude, 1e-9);
            GeoPoint back;
            ASSERT_TRUE(ParseGeoPoint(FormatGeoPoint({latitude, longitude}), back));
            // The text keeps five decimals, so rounding moves a value by at most half of 0.00001,
            // the 5e-6 allowed here.
            EXPECT_NEAR(back.latitude, latitude, 5e-6);
            EXPECT_NEAR(back.longitude, longitude, 5e-6);
        }
    }
    EXPECT_EQ(FormatGeoPoint({51.5, -0.125}), "51.50000, -0.12500");
}
