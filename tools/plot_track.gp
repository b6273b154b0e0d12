# Position against the reference from the CSV of vesk_track:
#   gnuplot -e "csv='track.csv'; png='track.png'" tools/plot_track.gp
if (!exists("csv")) csv = 'track.csv'
if (!exists("png")) png = 'track.png'
set datafile separator ','
set terminal png size 900,500
set output png
set key autotitle columnheader left top
set xlabel 'step'
set ylabel 'position'
set grid
plot csv using 'step':'x1' with lines lw 2 title 'position 1', \
     csv using 'step':'xref1' with lines dt 2 title 'reference 1', \
     csv using 'step':'x2' with lines lw 2 title 'position 2 (height)', \
     csv using 'step':'xref2' with lines dt 2 title 'reference 2', \
     csv using 'step':'x0' with lines title 'position 0'
